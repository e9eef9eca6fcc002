@ The flash content for programs entered as a JTAG loader enters them: every
@ exception and interrupt vector (0x00..0xFC) jumps to 0x0c000000 plus its
@ own offset, the convention of 44B0X boot loaders, so a program linked at
@ 0x0c000000 with its vector table there takes its exceptions unchanged.
@ The reset vector forwards too: after a watchdog reset the program's own
@ reset code runs again.

        .text
        .arm
        .global _start
_start:
        .rept   64
        ldr     pc, [pc, #0x100 - 8]    @ the word 0x100 further on
        .endr
        .set    offset, 0
        .rept   64
        .word   0x0c000000 + offset
        .set    offset, offset + 4
        .endr
