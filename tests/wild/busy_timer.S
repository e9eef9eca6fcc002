@ A fast timer whose handler clears its request, while the main loop is a
@ single branch to itself: busy, but no storm.
        .include "common.inc"
        .text
        .arm
        FUNC main
        ldr     r0, =SLOT_TIMER0
        adr     r1, tick
        str     r1, [r0]
        TIMER0_IRQ 200
1:      b       1b
        .ltorg
        .size   main, . - main
        CLEARING_HANDLER tick, 13
