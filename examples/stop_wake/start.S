@ Vectors at 0x0c000000 for an entry boot (the flash's vectors forward each
@ exception there): EINT1 at 0x24 and the RTC alarm at 0xa0 in vectored
@ mode, everything else to bad.

        .section .text.vectors, "ax"
        .arm
        .global vectors
vectors:
        b       reset                   @ 0x00
        .rept   (0x24 - 0x04) / 4       @ 0x04..0x20
        b       bad
        .endr
        b       eint1_entry             @ 0x24 EINT1
        .rept   (0xa0 - 0x28) / 4       @ 0x28..0x9c
        b       bad
        .endr
        b       rtc_entry               @ 0xa0 RTC alarm
        b       bad                     @ 0xa4
        .rept   (0xc4 - 0xa8) / 4       @ 0xa8..0xc0
        b       bad
        .endr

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

@ STOP from the internal SRAM, where main copies it (the SDRAM answers no
@ access in self-refresh): IRQ off, the SDRAM into self-refresh, r0 to
@ CLKCON; the core goes on for the 16 input clocks before STOP and from
@ there after the wake-up; then auto refresh again, and the IRQ the wake-up
@ requested is taken once the IRQ is on again.
        .global stop_code, stop_code_end, stop_write
stop_code:
        mrs     r12, cpsr
        orr     r3, r12, #0x80
        msr     cpsr_c, r3
        ldr     r1, =0x01C80024         @ REFRESH
        ldr     r2, [r1]
        orr     r3, r2, #0x400000       @ TREFMD: self-refresh
        str     r3, [r1]
        ldr     r3, =0x01D80004         @ CLKCON
stop_write:
        str     r0, [r3]
        .rept   16
        nop
        .endr
        str     r2, [r1]                @ auto refresh
        msr     cpsr_c, r12
        bx      lr
        .ltorg
stop_code_end:

eint1_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      eint1_handler
        ldmfd   sp!, {r0-r3, r12, pc}^

rtc_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      rtc_handler
        ldmfd   sp!, {r0-r3, r12, pc}^

bad:
        b       .
