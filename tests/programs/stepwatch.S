@ A small image for the debugger tests: calls through bl, bx lr and a frame
@ popped into the PC, an SWI, an interrupt let through by a write to INTMSK,
@ a word stored and loaded three times, and a port written after a wait the
@ board skips through. Every place a test stops at has a global label.

        .equ ISR_TABLE, 0x0c7fff00        @ the monitor's handler slots
        .equ INTCON,    0x01e00000
        .equ INTPND,    0x01e00004
        .equ INTMSK,    0x01e0000c
        .equ I_ISPC,    0x01e00024
        .equ TCFG0,     0x01d50000
        .equ TCON,      0x01d50008
        .equ TCNTB0,    0x01d5000c
        .equ PCONB,     0x01d20008
        .equ PDATB,     0x01d2000c
        .equ WTCON,     0x01d30000
        .equ TIMER0,    1 << 13
        .equ GLOBAL,    1 << 26

        .text
        .arm
        .global main
main:
        ldr     r0, =WTCON
        mov     r1, #0                    @ no watchdog
        str     r1, [r0]
        ldr     r0, =PCONB
        ldr     r1, =0x14f                @ port B 9 and 10 (the LEDs) outputs
        str     r1, [r0]
        ldr     r0, =ISR_TABLE
        ldr     r1, =swi_handler
        str     r1, [r0, #0x08]
        ldr     r1, =irq_handler
        str     r1, [r0, #0x18]
        ldr     r0, =INTCON
        mov     r1, #5                    @ non-vectored IRQ on, FIQ off
        str     r1, [r0]
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0                @ IRQ on in the core
        mov     r0, #0

        .global calls
calls:
        bl      leaf
        .global after_leaf
after_leaf:
        bl      framed
        .global after_framed
after_framed:
        swi     0x42
        .global after_swi
after_swi:
        bl      counter

        @ Timer 0 runs out while masked; clearing its mask bit lets it in.
        ldr     r0, =TCFG0
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =TCNTB0
        mov     r1, #100
        str     r1, [r0]
        ldr     r0, =TCON
        mov     r1, #2                    @ manual update
        str     r1, [r0]
        mov     r1, #1                    @ start, one shot
        str     r1, [r0]
        ldr     r0, =INTPND
1:      ldr     r1, [r0]                  @ a polling wait
        tst     r1, #TIMER0
        beq     1b
        ldr     r0, =INTMSK
        ldr     r1, =~(TIMER0 | GLOBAL) & 0x07ffffff
        .global unmask
unmask:
        str     r1, [r0]
        .global after_unmask
after_unmask:
        nop

        @ A long wait on a timer the board skips through, then the port.
        ldr     r0, =TCNTB0
        ldr     r1, =60000
        str     r1, [r0]
        ldr     r0, =TCON
        mov     r1, #2
        str     r1, [r0]
        mov     r1, #1
        str     r1, [r0]
        ldr     r0, =INTPND
2:      ldr     r1, [r0]
        tst     r1, #TIMER0
        beq     2b
        ldr     r0, =I_ISPC
        mov     r1, #TIMER0
        str     r1, [r0]
        ldr     r0, =PDATB
        mov     r1, #0x600
        .global port_store
port_store:
        str     r1, [r0]
        .global after_port
after_port:
        nop
        .global done
done:
        b       done

        .global leaf
leaf:
        add     r0, r0, #1
        .global leaf_return
leaf_return:
        bx      lr

        .global framed
framed:
        stmfd   sp!, {r4, lr}
        mov     r4, #3
        .global framed_return
framed_return:
        ldmfd   sp!, {r4, pc}

        .global counter
counter:
        ldr     r0, =word
        mov     r1, #1
        .global store1
store1: str     r1, [r0]
        .global load1
load1:  ldr     r2, [r0]
        add     r1, r2, #1
        .global store2
store2: str     r1, [r0]
        .global load2
load2:  ldr     r2, [r0]
        add     r1, r2, #1
        .global store3
store3: str     r1, [r0]
        .global load3
load3:  ldr     r2, [r0]
        bx      lr

@ Two reads of a timer's count inside one long block: 10 and 51
@ instructions in. r0: the register's address; returns first - second.
        .balign 256
        .global timed_reads
timed_reads:
        .rept   10
        add     r2, r2, #0
        .endr
        .global timed_read1
timed_read1:
        ldr     r1, [r0]
        .rept   40
        add     r2, r2, #0
        .endr
        .global timed_read2
timed_read2:
        ldr     r3, [r0]
        sub     r0, r1, r3
        bx      lr

@ Bad accesses: a loop storing over 1200 bytes nothing answers, then a
@ load from another instruction. r0: the first address.
        .global bad_accesses
bad_accesses:
        mov     r1, #0x5a
        mov     r2, #300
        .global bad_loop
bad_loop:
        str     r1, [r0], #4
        subs    r2, r2, #1
        bne     bad_loop
        add     r0, r0, #0x1000
        nop
        .global bad_read
bad_read:
        ldr     r3, [r0]
        bx      lr

swi_handler:
        movs    pc, lr

irq_handler:
        sub     lr, lr, #4
        stmfd   sp!, {r0, r1, lr}
        ldr     r0, =INTMSK
        ldr     r1, =0x07ffffff
        str     r1, [r0]                  @ everything masked again
        ldr     r0, =I_ISPC
        mov     r1, #TIMER0
        str     r1, [r0]
        ldmfd   sp!, {r0, r1, pc}^
        .ltorg

        .bss
        .align  2
        .global word
word:   .space  4
