# Answers the date, then expects a question the firmware never asks.
expect console "  - Dia: " within 1s
type "31\n12\n23\n9\n5\n0\n"
expect console "  - Milisegundo <&>: " within 100ms
