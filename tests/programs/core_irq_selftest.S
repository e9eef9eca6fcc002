@ Exception and interrupt bring-up checks as board code writes them:
@ a: SWI from Thumb enters ARM SVC with LR at the next Thumb instruction,
@    SPSR's T bit set, and the comment field at [LR - 2];
@ b: an undefined Thumb instruction enters UND with LR two bytes on;
@ c: three timers running out on the same tick are taken in the order
@    I_PSLV sets (timer 1, timer 0, then timer 4 of fixed lower priority),
@    each at its own vector, with I_ISPR showing only the one in service;
@ d: the same in non-vectored mode, dispatched from I_ISPR at 0x18.
@ The verdict goes out on UART0: "core irq selftest ok", or
@ "core irq selftest FAIL " and the step's letter.

        .equ WTCON,     0x01d30000
        .equ UART0,     0x01d00000
        .equ INTCON,    0x01e00000
        .equ INTMSK,    0x01e0000c
        .equ I_PSLV,    0x01e00010
        .equ I_ISPR,    0x01e00020
        .equ I_ISPC,    0x01e00024
        .equ TCFG0,     0x01d50000
        .equ TCFG1,     0x01d50004
        .equ TCON,      0x01d50008
        .equ TCNTB0,    0x01d5000c
        .equ TCNTB1,    0x01d50018
        .equ TCNTB4,    0x01d5003c
        .equ ISR_TABLE, 0x0c7fff00
        .equ T0,        1 << 13
        .equ T1,        1 << 12
        .equ T4,        1 << 9

        .text
        .arm
        .global main
main:
        ldr     r0, =WTCON
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =ISR_TABLE
        ldr     r1, =swi_handler
        str     r1, [r0, #0x08]
        ldr     r1, =und_handler
        str     r1, [r0, #0x04]
        ldr     r1, =vec_t0
        str     r1, [r0, #0x20 + 4 * 13]
        ldr     r1, =vec_t1
        str     r1, [r0, #0x20 + 4 * 12]
        ldr     r1, =vec_t4
        str     r1, [r0, #0x20 + 4 * 9]
        ldr     r1, =irq_dispatch
        str     r1, [r0, #0x18]

        @ a and b, from Thumb
        mov     r0, #'a'
        mov     r11, #0                   @ what the handlers saw, 0: nothing
        ldr     r1, =thumb_part + 1
        bx      r1
back_in_arm:
        cmp     r0, #'z'
        bne     fail

        @ c: vectored
        mov     r0, #'c'
        mov     r1, #1                    @ vectored, IRQ on, FIQ off
        bl      three_timers
        bne     fail

        @ d: non-vectored
        mov     r0, #'d'
        mov     r1, #5
        bl      three_timers
        bne     fail

        ldr     r5, =ok_text
        bl      say
        b       done

@ Timers 0, 1 and 4 run out on one tick while IRQs are off in the core; once
@ they are on, the handlers log each entry. INTCON from r1. Z set when the
@ log reads timer 1, timer 0, timer 4 and each saw itself alone in I_ISPR.
three_timers:
        stmfd   sp!, {r0, lr}
        ldr     r0, =INTCON
        str     r1, [r0]
        ldr     r0, =I_PSLV
        ldr     r1, =0x1b1b4b1b           @ mGC: timer 1 first, then timer 0
        str     r1, [r0]
        ldr     r0, =INTMSK
        ldr     r1, =0x07ffffff & ~((1 << 26) | T0 | T1 | T4)
        str     r1, [r0]
        ldr     r0, =TCFG0
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =TCFG1
        str     r1, [r0]
        mov     r1, #50
        ldr     r0, =TCNTB0
        str     r1, [r0]
        ldr     r0, =TCNTB1
        str     r1, [r0]
        ldr     r0, =TCNTB4
        str     r1, [r0]
        ldr     r0, =TCON
        ldr     r1, =(1 << 1) | (1 << 9) | (1 << 21)   @ manual update
        str     r1, [r0]
        ldr     r1, =(1 << 0) | (1 << 8) | (1 << 20)   @ start, one shot
        str     r1, [r0]
        mov     r2, #200                  @ well past the 100 cycles to run out
1:      subs    r2, r2, #1
        bne     1b
        ldr     r10, =log
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0                @ the three are taken here
        nop
        nop
        orr     r0, r0, #0x80
        msr     cpsr_c, r0
        ldr     r1, =log
        sub     r2, r10, r1
        cmp     r2, #12
        bne     2f
        ldmia   r1, {r2, r3, r4}
        ldr     r5, =T1
        cmp     r2, r5
        ldreq   r5, =T0
        cmpeq   r3, r5
        ldreq   r5, =T4
        cmpeq   r4, r5
2:      ldmfd   sp!, {r0, pc}

@ Non-vectored: the source in service, from I_ISPR, picks the handler.
irq_dispatch:
        stmfd   sp!, {r0, r1}
        ldr     r0, =I_ISPR
        ldr     r0, [r0]
        ldr     r1, =T0
        cmp     r0, r1
        ldmeqfd sp!, {r0, r1}
        beq     vec_t0
        ldr     r1, =T1
        cmp     r0, r1
        ldmeqfd sp!, {r0, r1}
        beq     vec_t1
        ldmfd   sp!, {r0, r1}
        b       vec_t4

vec_t0: stmfd   sp!, {r0, r1}
        ldr     r1, =T0
        b       logged
vec_t1: stmfd   sp!, {r0, r1}
        ldr     r1, =T1
        b       logged
vec_t4: stmfd   sp!, {r0, r1}
        ldr     r1, =T4
@ Logs I_ISPR when it shows only this handler's source (else 0), clears it.
logged: ldr     r0, =I_ISPR
        ldr     r0, [r0]
        cmp     r0, r1
        movne   r0, #0
        str     r0, [r10], #4
        ldr     r0, =I_ISPC
        str     r1, [r0]
        ldmfd   sp!, {r0, r1}
        subs    pc, lr, #4

@ SWI: LR is the Thumb instruction after the SWI, SPSR has T, comment 0x42.
swi_handler:
        mrs     r12, spsr
        tst     r12, #0x20
        beq     1f
        ldrh    r12, [lr, #-2]
        and     r12, r12, #0xff
        cmp     r12, #0x42
        bne     1f
        ldr     r12, =after_swi
        cmp     lr, r12
        moveq   r11, #1
1:      movs    pc, lr

@ Undefined: LR is two bytes past the instruction, back into Thumb.
und_handler:
        mrs     r12, spsr
        tst     r12, #0x20
        beq     1f
        ldr     r12, =after_und
        cmp     lr, r12
        moveq   r11, #2
1:      movs    pc, lr

        .thumb
        .align  2
thumb_part:
        swi     0x42
after_swi:
        cmp     r3, r3                    @ (any Thumb instruction)
        mov     r1, r11
        cmp     r1, #1
        bne     1f
        mov     r0, #'b'
        .hword  0xde00                    @ undefined in Thumb
after_und:
        mov     r1, r11
        cmp     r1, #2
        bne     1f
        mov     r0, #'z'
1:      ldr     r1, =back_in_arm
        bx      r1
        .ltorg

        .arm
        .align  2
        .include "verdict.inc"

        .align  2
log:    .space  16
ok_text:   .asciz "core irq selftest ok"
fail_text: .asciz "core irq selftest FAIL "
