@ EINT0 set to request while its pin is high, which it stays: the handler
@ clears the request, which is made again at once, for ever.
        .include "common.inc"
        .text
        .arm
        FUNC main
        ldr     r0, =SLOT_EINT0
        adr     r1, eint0
        str     r1, [r0]
        ldr     r0, =PCONG
        mov     r1, #3                    @ GPG0 is EINT0
        str     r1, [r0]
        ldr     r0, =EXTINT
        mov     r1, #1                    @ high level
        str     r1, [r0]
        IRQ_ON  25
1:      add     r2, r2, #1
        b       1b
        .ltorg
        .size   main, . - main
        CLEARING_HANDLER eint0, 25
