@ The timer 0 interrupt handler, position-independent so that main can copy
@ it into the internal SRAM and run it there. It counts its calls and keeps
@ the address it ran at in the word after the count.

        .equ    I_ISPC, 0x01E00024
        .text
        .arm
        .global sram_handler, sram_handler_end
sram_handler:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r2, lr}
        ldr     r0, =I_ISPC
        mov     r1, #1 << 13
        str     r1, [r0]
        ldr     r0, counter
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        adr     r2, sram_handler
        str     r2, [r0, #4]
        ldmfd   sp!, {r0-r2, pc}^
        .ltorg
        .global sram_handler_counter
sram_handler_counter:
counter: .word  0                       @ main fills in where the count lives
sram_handler_end:
