@ A Thumb program entered from ARM: the vectors and the exception entries
@ are ARM code (the core takes every exception in ARM state), main and the
@ timer's handler Thumb. Linked at 0x0c000000 for the entry boot path; the
@ flash's vectors forward each exception to 0x0c000000 + its offset.

        .section .text.vectors, "ax"
        .arm
        .global vectors
vectors:
        b       reset                   @ 0x00
        b       bad                     @ 0x04 undefined
        b       bad                     @ 0x08 SWI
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
        ldr     r0, =main               @ a Thumb symbol: bit 0 set
        bx      r0

@ The interrupt taken in Thumb code saved T in SPSR_irq; the handler runs
@ in Thumb and comes back here with BX, and the return restores the CPSR
@ with T, back into the interrupted Thumb code.
timer0_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        ldr     r0, =timer0_handler
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r0-r3, r12, pc}^

bad:
        sub     r0, lr, #4
        ldr     r1, =bad_vector
        mov     lr, pc
        bx      r1
        b       .
        .ltorg

@ IRQ unmasked for main (Thumb has no MSR): called with BX, returns with BX.
        .global irq_on
        .type   irq_on, %function       @ ARM code: Thumb callers get a BX veneer
irq_on:
        msr     cpsr_c, #0x53
        bx      lr
