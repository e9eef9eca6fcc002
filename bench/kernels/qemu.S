@ Entry of the kernels' image on QEMU's versatilepb: runs kernel k_table[KSEL]
@ for KPASSES passes (both words set with -device loader) and ends QEMU
@ through semihosting.
        .global _start
        .section .text.start, "ax"
_start:
        ldr     sp, =0x00800000
        ldr     r4, =0x100
        ldr     r0, [r4, #4]            @ passes
        ldr     r1, [r4]                @ kernel index
        ldr     r2, =k_table
        ldr     r2, [r2, r1, lsl #2]
        mov     lr, pc
        bx      r2
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ ADP_Stopped_ApplicationExit
        svc     0x123456
1:      b       1b
