@ A call through a null function pointer.
        .include "common.inc"
        .text
        .arm
        FUNC main
        mov     r3, #0
        mov     lr, pc
        bx      r3
        b       main
        .size   main, . - main
