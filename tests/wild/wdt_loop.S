@ The watchdog set to reset within 25 ms (at 64 MHz), again after every reset.
        .include "common.inc"
        .equ WTCON, 0x01D30000
        .equ WTCNT, 0x01D30008
        .text
        .arm
        FUNC main
        ldr     r0, =WTCNT
        ldr     r1, =1000
        str     r1, [r0]
        ldr     r0, =WTCON
        ldr     r1, =0x6321               @ prescaler 99, on, MCLK/16, reset enabled
        str     r1, [r0]
1:      b       1b
        .size   main, . - main
