@ Timer 0 interrupts, and its slot in the handler table is left empty.
        .include "common.inc"
        .text
        .arm
        FUNC main
        TIMER0_IRQ 2000
1:      b       1b
        .ltorg
        .size   main, . - main
