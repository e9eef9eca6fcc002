# Start-up: the report on the console, the empty-queue screen, the date and
# time dialogue answered one question at a time, then the clock running on the
# screen and the typed date on the first event's log line.

rtc 23-12-24-12:00:00
forbid console "ERROR FATAL"

# The start-up report (the build date and the memory figures vary, so the
# lines that carry them are left out).
expect console "*******************************************\n\nVelkor Firmware 0.01\nDirector de colas de caja para Embest S3CEV40\n" within 1s
expect console "\nCompilado: " within 100ms
expect console "\n- Compilador ......... GNU arm-none-eabi-g++ " within 100ms
expect console "\n- Plataforma ......... Embest S3CEV40\n- CPU ................ S3C44B0X (ARM7TDMI)\n- Memoria ROM ........ 2 MB\n- Memoria RAM ........ 8 MB\n- Memoria Cache ...... desactivada\n- Reloj .............. 64 MHz\n" within 100ms
expect console "\nMemoria total usada: " within 100ms
expect console "\n- Programa ........... " within 100ms
expect console "\n- Datos globales ..... " within 100ms
expect console "\n*******************************************\n" within 100ms

# The dialogue asks for the date first.
expect console "\nIntroduzca fecha\n  - Dia: " within 1s

# Meanwhile the empty-queue screen shows a count of 0; nothing is lit.
expect panel 8 120 146 16 matches images/count-0.png within 100ms
expect panel 72 120 8 16 grey 0
expect leds off
expect digit blank

# One answer per question, each typed once its question is on the console.
type "31\n"
expect console "  - Mes: " within 100ms
type "12\n"
expect console "  - Anno (2 digitos): " within 100ms
type "23\n"
expect console "Introduzca hora\n  - Hora: " within 100ms
type "9\n"
expect console "  - Minuto: " within 100ms
type "5\n"
expect console "  - Segundo: " within 100ms
type "0\n"

# The clock appears in the lower right corner within a second of the last
# answer and then counts the seconds.
expect panel 210 200 96 16 matches images/clock-9-5-1.png within 1500ms
expect panel 210 200 96 16 matches images/clock-9-5-2.png within 1100ms
expect no console "\n(" within 500ms

# The first keypad event is stamped with the date typed: checkout 4 is not
# open yet, so it is only reported.
at 3.3s
key 4
expect console "\n(31/12/23 9:5:3)Esa caja no esta abierta" within 100ms
expect digit 4
expect leds off
expect no console "\n" within 1s
