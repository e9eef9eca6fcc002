# Keypad commands and their log lines: a digit alone frees a checkout, A and a
# digit open one, C and a digit close one, E switches the waiting mode (both
# LEDs lit while customers wait). Each command is pressed at its own instant
# so that its time stamp (the clock at the end of the 30 ms press debounce)
# is known. The clock reads 9:05:00 from the last answer on and counts a
# second at each whole second of emulated time.

forbid console "ERROR FATAL"

expect console "  - Dia: " within 1s
type "31\n12\n23\n9\n5\n0\n"
expect console "  - Segundo: " within 100ms

# A digit for a checkout that is not open: reported, nothing else. The keypad
# is ready about 1.5 s after reset: after the last answer the delay loop's
# calibration runs twice (10^6 passes of 30 MCLK each).
at 1.6s
key 7
expect console "\n(31/12/23 9:5:1)Esa caja no esta abierta" within 10ms
expect digit 7

# A, 3: checkout 3 opens. Nobody is waiting and the count is 0: no call.
at 2.3s
key A
expect digit A
expect no console "\n(" within 10ms
key 3
expect console "\n(31/12/23 9:5:2) Abre la caja numero 3\n" within 10ms
expect digit 3
expect no console "pase a la caja" within 400ms

# Opening it again only says so.
at 3.3s
key A
key 3
expect console "\n(31/12/23 9:5:3) Abre la caja numero 3\n Esa caja ya esta abierta " within 10ms

# Freeing a checkout that is already free.
at 4.3s
key 3
expect console "\n(31/12/23 9:5:4) La caja numero 3 ya esta libre \n" within 10ms

# C, 3 closes it; closing a closed checkout writes the same line.
at 5.3s
key C
key 3
expect console "\n(31/12/23 9:5:5) Cierra la caja numero 3" within 10ms
at 6.3s
key C
key 3
expect console "\n(31/12/23 9:5:6) Cierra la caja numero 3" within 10ms

# B, D and F do nothing but show on the digit.
at 7.3s
key B
expect digit B
key D
expect digit D
key F
expect digit F
expect no console "\n(" within 200ms

# A second prefix key does not replace the first: A, C, 3 opens checkout 3.
at 8.3s
key A
key C
key 3
expect console "\n(31/12/23 9:5:8) Abre la caja numero 3\n" within 10ms

# E while a prefix waits is ignored too: A, E, 5 opens checkout 5 and the LEDs
# stay dark.
at 9.3s
key A
key E
expect digit E
expect leds off
key 5
expect console "\n(31/12/23 9:5:9) Abre la caja numero 5\n" within 10ms
expect leds off

# E: customers are waiting. Both LEDs light and every free checkout calls a
# customer, 3 first, then 5; each call is its announcement (1.28 s for 3) and
# a 2 s pause.
at 10.3s
key E
expect leds on
expect console "\n(31/12/23 9:5:10) Al menos hay un cliente esperando\n" within 10ms
expect console "pase a la caja  numero 3\n" within 10ms

# The second E is pressed during the calls: the LEDs go dark at once, its log
# line waits until the calls are over and keeps the time of the press.
at 11.3s
key E
expect leds off
expect no console "\n(" within 2s
expect console "pase a la caja  numero 5\n" within 2s
expect console "\n(31/12/23 9:5:11) No hay clientes esperando" within 3500ms

# A key held down for 2 s is one event.
at 18.3s
key 9 hold 2s
expect console "\n(31/12/23 9:5:18)Esa caja no esta abierta" within 10ms
expect no console "\n(" within 1s

# A bouncing contact is still one press: checkout 5, busy since its call, is
# free again. Nobody waits and the count is 0: no call.
at 22.3s
key 5 hold 50ms bounce
expect console "\n(31/12/23 9:5:22) Esta libre la caja numero 5\n" within 10ms
expect digit 5
expect no console "pase a la caja" within 500ms

# A press over before the 30 ms debounce reads as no key: the digit goes
# blank, and the cycle waits for a release, so the next press is lost as
# well. The one after is seen again.
at 23.3s
key 8 hold 20ms
expect digit blank
key 7
expect digit blank
expect no console "\n(" within 200ms
key 7
expect console "Esa caja no esta abierta" within 10ms
expect digit 7
