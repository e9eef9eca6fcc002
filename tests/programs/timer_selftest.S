@ Timer and watchdog bring-up checks as board code writes them, polling
@ INTPND with every source masked:
@ a: after a manual update and start, TCNTO0 counts down from TCNTB0;
@ b: one-shot: timer 0 runs out, requests its interrupt and stays at 0;
@ c: with TCFG1 selecting timer 1 for DMA, timer 1 runs out without an
@    interrupt request while timer 2, started with it, makes its own;
@ d: the watchdog in interrupt mode (no reset) requests INT_WDT when WTCNT
@    runs out, and counts on from WTDAT.
@ The verdict goes out on UART0: "timer selftest ok", or
@ "timer selftest FAIL " and the step's letter.

        .equ WTCON,     0x01d30000
        .equ WTDAT,     0x01d30004
        .equ WTCNT,     0x01d30008
        .equ UART0,     0x01d00000
        .equ INTPND,    0x01e00004
        .equ INTMSK,    0x01e0000c
        .equ I_ISPC,    0x01e00024
        .equ TCFG0,     0x01d50000
        .equ TCFG1,     0x01d50004
        .equ TCON,      0x01d50008
        .equ TCNTB0,    0x01d5000c
        .equ TCNTO0,    0x01d50014
        .equ TCNTB1,    0x01d50018
        .equ TCNTO1,    0x01d50020
        .equ TCNTB2,    0x01d50024
        .equ T0,        1 << 13
        .equ T1,        1 << 12
        .equ T2,        1 << 11
        .equ WDT,       1 << 15
        .equ BUDGET,    200000

        .text
        .arm
        .global main
main:
        ldr     r0, =WTCON
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =INTMSK
        ldr     r1, =0x07ffffff           @ everything masked: polled
        str     r1, [r0]
        ldr     r4, =INTPND
        ldr     r5, =I_ISPC
        ldr     r1, =0x07ffffff
        str     r1, [r5]                  @ nothing left pending
        ldr     r0, =TCFG0
        ldr     r1, =0xffff               @ timers 0..3: prescaler 255
        str     r1, [r0]
        ldr     r0, =TCFG1
        mov     r1, #0
        str     r1, [r0]

        @ a: the count goes down from TCNTB0
        mov     r0, #'a'
        ldr     r6, =TCNTB0
        ldr     r1, =1000
        str     r1, [r6]
        ldr     r7, =TCON
        mov     r1, #2                    @ manual update
        str     r1, [r7]
        mov     r1, #1                    @ start, one shot
        str     r1, [r7]
        ldr     r6, =TCNTO0
        ldr     r2, [r6]
        ldr     r1, =1000
        cmp     r2, r1
        bhi     fail
        mov     r1, #2000
1:      subs    r1, r1, #1
        bne     1b
        ldr     r3, [r6]
        cmp     r3, r2
        bhs     fail

        @ b: runs out once, requests, stays at 0
        mov     r0, #'b'
        ldr     r8, =BUDGET
2:      ldr     r1, [r4]
        tst     r1, #T0
        bne     3f
        subs    r8, r8, #1
        bne     2b
        b       fail
3:      ldr     r1, [r6]
        cmp     r1, #0
        bne     fail
        mov     r1, #T0
        str     r1, [r5]
        ldr     r1, =20000
4:      subs    r1, r1, #1
        bne     4b
        ldr     r1, [r4]
        tst     r1, #T0
        bne     fail
        ldr     r1, [r6]
        cmp     r1, #0
        bne     fail

        @ c: timer 1 given to DMA, timer 2 not
        mov     r0, #'c'
        ldr     r1, =TCFG1
        mov     r2, #2 << 24              @ DMA request from timer 1
        str     r2, [r1]
        mov     r1, #100
        ldr     r2, =TCNTB1
        str     r1, [r2]
        ldr     r2, =TCNTB2
        str     r1, [r2]
        ldr     r1, =(1 << 9) | (1 << 13) @ manual update of timers 1 and 2
        str     r1, [r7]
        ldr     r1, =(1 << 8) | (1 << 12) @ start both, one shot
        str     r1, [r7]
        ldr     r8, =BUDGET
5:      ldr     r1, [r4]
        tst     r1, #T2
        bne     6f
        subs    r8, r8, #1
        bne     5b
        b       fail
6:      ldr     r2, =TCNTO1
        ldr     r2, [r2]
        cmp     r2, #0                    @ timer 1 ran out too ...
        bne     fail
        tst     r1, #T1                   @ ... and asked for no interrupt
        bne     fail
        mov     r1, #T2
        str     r1, [r5]
        ldr     r1, =TCFG1
        mov     r2, #0
        str     r2, [r1]

        @ d: the watchdog's time-out as an interrupt
        mov     r0, #'d'
        ldr     r6, =WTDAT
        ldr     r1, =5000
        str     r1, [r6]
        ldr     r6, =WTCNT
        mov     r1, #100
        str     r1, [r6]
        ldr     r6, =WTCON
        ldr     r1, =(0 << 8) | (1 << 5) | (1 << 2)   @ on, 1/16, interrupt, no reset
        str     r1, [r6]
        ldr     r8, =BUDGET
7:      ldr     r1, [r4]
        tst     r1, #WDT
        bne     8f
        subs    r8, r8, #1
        bne     7b
        b       fail
8:      ldr     r6, =WTCNT
        ldr     r1, [r6]
        ldr     r2, =5000
        cmp     r1, r2                    @ reloaded from WTDAT, counting down
        bhi     fail
        cmp     r1, #100
        bls     fail
        ldr     r6, =WTCON
        mov     r1, #0
        str     r1, [r6]
        mov     r1, #WDT
        str     r1, [r5]

        ldr     r5, =ok_text
        bl      say
        b       done

        .include "verdict.inc"

ok_text:   .asciz "timer selftest ok"
fail_text: .asciz "timer selftest FAIL "
