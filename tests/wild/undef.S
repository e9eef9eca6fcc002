@ An undefined instruction, and no handler for it.
        .include "common.inc"
        .text
        .arm
        FUNC main
        nop
        .word   0xe7f000f0
        b       main
        .size   main, . - main
