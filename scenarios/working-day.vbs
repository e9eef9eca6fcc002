# The staff's working day, from reset: the date is set, checkouts 1, 2 and 4
# open, E reports waiting customers and every free checkout calls one, the
# right push-button counts two dozen customers into the queue (and the left
# one takes back a miscount), checkouts are freed and call customers while
# waiting mode is on (the count stays), one is closed, waiting mode goes off,
# and from then on each call takes a customer off the count until the queue
# is empty. Every log line is checked, in order.
#
# Time stamps: the clock is set to 8:59:30 from the last answer (about 0.56 s
# of emulated time) and counts a second at every whole second of emulated time,
# so a key whose debounce ends at instant T is stamped 8:59:30 + floor(T).
# Each command is pressed at its own instant (a key takes 250 ms: 100 ms down
# and 150 ms for the release). A customer call takes its announcement (1.1 to
# 1.3 s) and a 2 s pause; events pressed meanwhile are logged after it, with
# the time of their press.

forbid console "ERROR FATAL"

expect console "  - Dia: " within 1s
type "15\n3\n24\n8\n59\n30\n"
expect console "  - Segundo: " within 100ms
expect leds off
expect digit blank

# Opening time: checkouts 1, 2 and 4 open. Nobody is waiting yet, so nobody
# is called. The keypad is ready about 1.5 s after reset (after the last
# answer the delay loop's calibration runs twice).
at 1.6s
key A
key 1
expect console "\n(15/3/24 8:59:31) Abre la caja numero 1\n" within 10ms
at 2.3s
key A
key 2
expect console "\n(15/3/24 8:59:32) Abre la caja numero 2\n" within 10ms
at 3.3s
key A
key 4
expect console "\n(15/3/24 8:59:33) Abre la caja numero 4\n" within 10ms
expect no console "pase a la caja" within 400ms

# Customers arrive: E lights both LEDs and each free checkout calls one, in
# ascending order. The sweep leaves the count alone.
at 4.3s
key E
expect leds on
expect digit E
expect console "\n(15/3/24 8:59:34) Al menos hay un cliente esperando\npase a la caja  numero 1\n" within 10ms
expect console "pase a la caja  numero 2\n" within 3400ms
expect console "pase a la caja  numero 4\n" within 3400ms
expect no console "\n(" within 3s

# The queue is counted: 25 presses of the right button, then the left one for
# a customer counted twice. The screen shows 24.
at 14.3s
button right times 25
button left
expect panel 8 120 178 16 matches images/count-24.png
expect leds on

# Checkouts become free while waiting mode is on: each calls a customer and
# the count stays 24. Checkout 4 is freed during the call to 1, so its line
# waits for that call to end.
at 21.3s
key 1
expect console "\n(15/3/24 8:59:51) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
expect panel 8 120 178 16 matches images/count-24.png within 100ms
at 22.3s
key 4
expect no console "\n(" within 1800ms
expect console "\n(15/3/24 8:59:52) Esta libre la caja numero 4\npase a la caja  numero 4\n" within 300ms
at 28.3s
key 2
expect console "\n(15/3/24 8:59:58) Esta libre la caja numero 2\npase a la caja  numero 2\n" within 10ms

# Checkout 4 closes (pressed during the call to 2).
at 29.3s
key C
key 4
expect console "\n(15/3/24 8:59:59) Cierra la caja numero 4" within 2500ms

# Waiting mode off: the LEDs go dark and the buttons no longer count.
at 32.3s
key E
expect leds off
expect console "\n(15/3/24 9:0:2) No hay clientes esperando" within 10ms
at 33.3s
button right
button left
expect panel 8 120 178 16 matches images/count-24.png

# From now on every call takes a customer off the count. Freeing the closed
# checkout 4 calls nobody, even with customers in the queue; opening
# checkout 6 goes straight on to a call.
at 34.3s
key 1
expect console "\n(15/3/24 9:0:4) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 35.3s
key 4
expect console "\n(15/3/24 9:0:5)Esa caja no esta abierta" within 2500ms
expect no console "pase a la caja" within 500ms
at 38.3s
key 2
expect console "\n(15/3/24 9:0:8) Esta libre la caja numero 2\npase a la caja  numero 2\n" within 10ms
at 39.3s
key A
key 6
expect console "\n(15/3/24 9:0:9) Abre la caja numero 6\npase a la caja  numero 6\n" within 2500ms

# 21 customers left. Checkouts 1, 2 and 6 take turns, one every 3.5 s, until
# checkout 2 closes; then 1 and 6 serve the rest. The count on the screen
# goes from 10 to 9 without a stale digit.
at 45.3s
key 1
expect console "\n(15/3/24 9:0:15) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 48.8s
key 2
expect console "\n(15/3/24 9:0:18) Esta libre la caja numero 2\npase a la caja  numero 2\n" within 10ms
at 52.3s
key 6
expect console "\n(15/3/24 9:0:22) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 55.8s
key 1
expect console "\n(15/3/24 9:0:25) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 59.3s
key 2
expect console "\n(15/3/24 9:0:29) Esta libre la caja numero 2\npase a la caja  numero 2\n" within 10ms
at 62.8s
key 6
expect console "\n(15/3/24 9:0:32) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 66.3s
key C
key 2
expect console "\n(15/3/24 9:0:36) Cierra la caja numero 2" within 10ms
at 67.3s
key 1
expect console "\n(15/3/24 9:0:37) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 70.8s
key 6
expect console "\n(15/3/24 9:0:40) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 74.3s
key 1
expect console "\n(15/3/24 9:0:44) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 77.8s
key 6
expect console "\n(15/3/24 9:0:47) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 81.3s
key 1
expect console "\n(15/3/24 9:0:51) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 84.8s
key 6
expect console "\n(15/3/24 9:0:54) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
expect panel 8 120 178 16 matches images/count-9.png within 100ms
at 88.3s
key 1
expect console "\n(15/3/24 9:0:58) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 91.8s
key 6
expect console "\n(15/3/24 9:1:1) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 95.3s
key 1
expect console "\n(15/3/24 9:1:5) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 98.8s
key 6
expect console "\n(15/3/24 9:1:8) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 102.3s
key 1
expect console "\n(15/3/24 9:1:12) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 105.8s
key 6
expect console "\n(15/3/24 9:1:15) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 109.3s
key 1
expect console "\n(15/3/24 9:1:19) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
at 112.8s
key 6
expect console "\n(15/3/24 9:1:22) Esta libre la caja numero 6\npase a la caja  numero 6\n" within 10ms
at 116.3s
key 1
expect console "\n(15/3/24 9:1:26) Esta libre la caja numero 1\npase a la caja  numero 1\n" within 10ms
expect panel 8 120 178 16 matches images/count-0-wide.png within 100ms

# The queue is empty: a free checkout calls nobody. Closing time.
at 119.3s
key 6
expect console "\n(15/3/24 9:1:29) Esta libre la caja numero 6\n" within 10ms
expect no console "pase a la caja" within 500ms
at 120.3s
key C
key 1
expect console "\n(15/3/24 9:1:30) Cierra la caja numero 1" within 10ms
at 121.3s
key C
key 6
expect console "\n(15/3/24 9:1:31) Cierra la caja numero 6" within 10ms
expect leds off
expect panel 8 120 178 16 matches images/count-0-wide.png
expect no console "\n(" within 1s
