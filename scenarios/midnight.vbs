# The clock across midnight on New Year's Eve: from 23:59:59 the next second
# shows 0 : 0 : 0 with no digit of the old value left, and the events after it
# carry the new date.

forbid console "ERROR FATAL"

expect console "  - Dia: " within 1s
type "31\n12\n23\n23\n59\n58\n"
expect console "  - Segundo: " within 100ms

expect panel 210 200 96 16 matches images/clock-23-59-59.png within 1500ms
expect panel 210 200 96 16 matches images/clock-0-0-0.png within 1100ms
expect panel 210 200 96 16 matches images/clock-0-0-1.png within 1100ms

at 3.8s
key 4
expect console "\n(1/1/24 0:0:1)Esa caja no esta abierta" within 100ms
