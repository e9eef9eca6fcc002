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

@ Writes r0 to CLKCON to enter STOP; the core goes on for the 16 input
@ clocks before STOP, and from here after the wake-up.
        .global enter_stop
enter_stop:
        ldr     r1, =0x01D80004
        str     r0, [r1]
        .rept   8
        nop
        .endr
        .global after_stop
after_stop:
        bx      lr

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
