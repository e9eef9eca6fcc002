@ A read past the PWM timers' last register, with PG1 set up as EINT1 first.
        .include "common.inc"
        .text
        .arm
        FUNC main
        ldr     r0, =PCONG
        mov     r1, #3 << 2               @ PG1: EINT1
        str     r1, [r0]
        ldr     r0, =TCON
        ldr     r1, [r0, #0x48]           @ 0x01D50050: no timer register
1:      b       1b
        .ltorg
        .size   main, . - main
