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
        FUNC tick
        stmfd   sp!, {r0, r1}
        ldr     r0, =I_ISPC
        mov     r1, #1 << 13
        str     r1, [r0]
        ldmfd   sp!, {r0, r1}
        subs    pc, lr, #4
        .ltorg
        .size   tick, . - tick
