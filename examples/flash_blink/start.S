@ Reset and exception vectors of a program that lives in the flash at 0 and
@ boots the chip itself: watchdog off, memory controller, stacks in SDRAM,
@ .data copied out of the flash and .bss cleared, then main.

        .section .text.start, "ax"
        .arm
        .global _start
_start:
        b       reset                   @ 0x00
        b       .                       @ 0x04 undefined
        b       .                       @ 0x08 SWI
        b       .                       @ 0x0c prefetch abort
        b       .                       @ 0x10 data abort
        b       .                       @ 0x14
        b       irq_entry               @ 0x18 IRQ (non-vectored mode)
        b       .                       @ 0x1c FIQ

reset:
        ldr     r0, =0x01D30000         @ WTCON: the watchdog runs out of reset
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =0x01E0000C         @ INTMSK: everything masked
        ldr     r1, =0x07FFFFFF
        str     r1, [r0]
        ldr     r0, =memctl             @ BWSCON..MRSRB7 in one go
        ldmia   r0, {r1-r13}
        ldr     r0, =0x01C80000
        stmia   r0, {r1-r13}

        msr     cpsr_c, #0xd2           @ IRQ mode stack
        ldr     sp, =0x0c7ff000
        msr     cpsr_c, #0xd3           @ SVC
        ldr     sp, =0x0c7fe000

        ldr     r0, =__data_load
        ldr     r1, =__data_start
        ldr     r2, =__data_end
1:      cmp     r1, r2
        ldrlo   r3, [r0], #4
        strlo   r3, [r1], #4
        blo     1b
        ldr     r1, =__bss_start
        ldr     r2, =__bss_end
        mov     r3, #0
2:      cmp     r1, r2
        strlo   r3, [r1], #4
        blo     2b
        bl      main
        b       .

irq_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      irq_handler
        ldmfd   sp!, {r0-r3, r12, pc}^

        .ltorg
        .align  2
memctl: .word   0x11111112              @ BWSCON: bank 0 16 bits, the rest 16 bits
        .word   0x00000700, 0x00000700, 0x00000700, 0x00000700
        .word   0x00000700, 0x00000700
        .word   0x00018008, 0x00018008  @ banks 6 and 7: SDRAM
        .word   0x00AC0000 + 1113       @ REFRESH
        .word   0x00000016              @ BANKSIZE
        .word   0x00000020, 0x00000020  @ MRSRB6, MRSRB7: CAS latency 2
