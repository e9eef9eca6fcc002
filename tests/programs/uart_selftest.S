@ A UART self-test as board bring-up code writes it: UART1 in loop-back
@ with its FIFO on, a pattern sent and read back, a break sent and waited
@ for, then its receive FIFO overrun on purpose (17 characters, none read)
@ and the error bit read and cleared. The verdict goes out on UART0:
@ "uart selftest ok", or "uart selftest FAIL " and the step's letter.

        .equ WTCON,   0x01d30000
        .equ UART0,   0x01d00000
        .equ UART1,   0x01d04000
        .equ ULCON,   0x00
        .equ UCON,    0x04
        .equ UFCON,   0x08
        .equ UTRSTAT, 0x10
        .equ UERSTAT, 0x14
        .equ UFSTAT,  0x18
        .equ UTXH,    0x20
        .equ URXH,    0x24
        .equ UBRDIV,  0x28
        .equ BUDGET,  400000              @ polls before a step gives up

        .text
        .arm
        .global main
main:
        ldr     r0, =WTCON
        mov     r1, #0                    @ no watchdog
        str     r1, [r0]
        ldr     r4, =UART1
        mov     r1, #3                    @ 8N1
        str     r1, [r4, #ULCON]
        mov     r1, #33
        str     r1, [r4, #UBRDIV]
        mov     r1, #7                    @ FIFO on, both FIFOs emptied
        str     r1, [r4, #UFCON]
        mov     r1, #0x25                 @ loop-back, Tx and Rx polled
        str     r1, [r4, #UCON]

        @ a: the pattern comes back, all of it
        adr     r5, pattern
        mov     r6, #0
1:      ldrb    r1, [r5, r6]
        cmp     r1, #0
        beq     2f
        strb    r1, [r4, #UTXH]
        add     r6, r6, #1
        b       1b
2:      mov     r0, #'a'
        ldr     r7, =BUDGET
3:      ldr     r1, [r4, #UFSTAT]
        and     r1, r1, #0xf
        cmp     r1, r6
        beq     4f
        subs    r7, r7, #1
        bne     3b
        b       fail

        @ b: in order and unchanged
4:      mov     r0, #'b'
        mov     r8, #0
5:      ldrb    r1, [r4, #URXH]
        ldrb    r2, [r5, r8]
        cmp     r1, r2
        bne     fail
        add     r8, r8, #1
        cmp     r8, r6
        bne     5b
        ldr     r1, [r4, #UTRSTAT]
        tst     r1, #1                    @ nothing more to read
        bne     fail
        ldr     r1, [r4, #UERSTAT]
        cmp     r1, #0
        bne     fail

        @ c: a break, whose bit clears itself once it is sent
        mov     r0, #'c'
        ldr     r1, [r4, #UCON]
        orr     r1, r1, #0x10
        str     r1, [r4, #UCON]
        ldr     r7, =BUDGET
6:      ldr     r1, [r4, #UCON]
        tst     r1, #0x10
        beq     7f
        subs    r7, r7, #1
        bne     6b
        b       fail

        @ d: 17 characters for 16 places
7:      mov     r0, #'d'
        mov     r6, #17
8:      ldr     r1, [r4, #UFSTAT]
        tst     r1, #0x200                @ Tx FIFO full: wait
        bne     8b
        mov     r1, #'x'
        strb    r1, [r4, #UTXH]
        subs    r6, r6, #1
        bne     8b
        ldr     r7, =BUDGET
9:      ldr     r1, [r4, #UTRSTAT]
        tst     r1, #4                    @ transmitter empty
        bne     10f
        subs    r7, r7, #1
        bne     9b
        b       fail
10:     ldr     r1, [r4, #UFSTAT]
        tst     r1, #0x100                @ Rx FIFO full
        beq     fail

        @ e: the overrun is reported once, and reading it clears it
        mov     r0, #'e'
        ldr     r1, [r4, #UERSTAT]
        cmp     r1, #1
        bne     fail
        ldr     r1, [r4, #UERSTAT]
        cmp     r1, #0
        bne     fail

        adr     r5, ok_text
        bl      say
        b       done

        .include "verdict.inc"

pattern:   .asciz "U\xaa\x01\xffprobe"
ok_text:   .asciz "uart selftest ok"
fail_text: .asciz "uart selftest FAIL "
        .ltorg
