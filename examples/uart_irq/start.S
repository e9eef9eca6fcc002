@ Vectors at 0x0c000000 (the flash's forward there) and the start-up of a
@ program entered at its ELF entry: watchdog off, stacks, .bss cleared.
@ Interrupts come in non-vectored mode through the IRQ vector.

        .section .text.vectors, "ax"
        .arm
        .global vectors
vectors:
        b       reset                   @ 0x00
        b       .                       @ 0x04 undefined
        b       .                       @ 0x08 SWI
        b       .                       @ 0x0c
        b       .                       @ 0x10
        b       .                       @ 0x14
        b       irq_entry               @ 0x18 IRQ
        b       .                       @ 0x1c FIQ

        .text
        .global reset
reset:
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
        bl      main
        b       .

irq_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      irq_handler
        ldmfd   sp!, {r0-r3, r12, pc}^
