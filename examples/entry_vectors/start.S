@ A program linked at 0x0c000000 with its own exception and interrupt
@ vectors there, as programs loaded by a 44B0X boot loader are: the loader's
@ vectors in the flash forward each exception to 0x0c000000 + its offset.
@ Its entry point is reset, not the start of the image.

        .section .text.vectors, "ax"
        .arm
        .global vectors
vectors:
        b       reset                   @ 0x00
        b       bad                     @ 0x04 undefined
        b       swi_entry               @ 0x08 SWI
        b       bad                     @ 0x0c
        b       bad                     @ 0x10
        b       bad                     @ 0x14
        b       bad                     @ 0x18 IRQ: vectored mode, not used
        b       bad                     @ 0x1c FIQ
        .rept   (0x60 - 0x20) / 4       @ 0x20..0x5c
        b       bad
        .endr
        b       timer0_entry            @ 0x60 TIMER0
        .rept   (0xc4 - 0x64) / 4       @ 0x64..0xc0
        b       bad
        .endr

        .text
        .global reset
reset:
        mrs     r4, cpsr                @ as the loader left it, for main
        ldr     r0, =0x01D30000         @ watchdog off
        mov     r1, #0
        str     r1, [r0]
        msr     cpsr_c, #0xd2
        ldr     sp, =0x0c7ff000
        msr     cpsr_c, #0xd3
        ldr     sp, =0x0c7fe000
        ldr     r1, =__bss_start
        ldr     r2, =__bss_end
        mov     r3, #0
1:      cmp     r1, r2
        strlo   r3, [r1], #4
        blo     1b
        mov     r0, r4
        bl      main
        b       .

timer0_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      timer0_handler
        ldmfd   sp!, {r0-r3, r12, pc}^

swi_entry:
        stmfd   sp!, {r0-r3, r12, lr}
        ldr     r0, [lr, #-4]           @ the SWI instruction
        bic     r0, r0, #0xff000000
        bl      swi_handler
        ldmfd   sp!, {r0-r3, r12, pc}^

bad:
        sub     r0, lr, #4
        bl      bad_vector
        b       .
