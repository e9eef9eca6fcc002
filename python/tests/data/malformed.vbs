key G
wait 1s
