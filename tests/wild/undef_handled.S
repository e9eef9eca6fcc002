@ An undefined instruction in a loop, with a handler that steps over it.
        .include "common.inc"
        .text
        .arm
        FUNC main
        ldr     r0, =SLOT_UNDEF
        adr     r1, skip
        str     r1, [r0]
1:      .word   0xe7f000f0
        b       1b
        .size   main, . - main
        FUNC skip
        movs    pc, lr
        .size   skip, . - skip
