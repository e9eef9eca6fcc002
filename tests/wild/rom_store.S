@ A store into the boot ROM.
        .include "common.inc"
        .text
        .arm
        FUNC main
        mov     r0, #0x200
        mov     r1, #0x55
        nop
        str     r1, [r0, #4]
1:      b       1b
        .size   main, . - main
