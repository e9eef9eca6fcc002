@ Resident monitor of the virtual S3CEV40, the flash's default content:
@ exception vectors, the per-source vectors of the interrupt controller,
@ stacks for every mode and the entry into the image's main. Every transfer
@ to a handler goes through the RAM handler table and leaves all registers,
@ LR and SPSR as the exception left them. The board, standing in for the
@ download, leaves the image's main in the word at ENTRY (0: no image, the
@ core idles).

        .equ ISR_TABLE,   0x0c7fff00
        .equ ENTRY,       0x0c7ffffc
        .equ SVC_STACK,   0x0c7ff000      @ 16 KB each for SVC and IRQ,
        .equ IRQ_STACK,   0x0c7fb000      @ 2 KB for FIQ, ABT and UND,
        .equ FIQ_STACK,   0x0c7f7000      @ 8 KB for USR/SYS
        .equ ABT_STACK,   0x0c7f6800
        .equ UND_STACK,   0x0c7f6000
        .equ USR_STACK,   0x0c7f5800
                                          @ lowest stack byte: 0x0c7f3800

        .text
        .arm
        .global _start
_start:
        b       reset                     @ 0x00
        b       to_undef                  @ 0x04
        b       to_swi                    @ 0x08
        b       to_pabort                 @ 0x0c
        b       to_dabort                 @ 0x10
        b       .                         @ 0x14 reserved
        b       to_irq                    @ 0x18
        b       to_fiq                    @ 0x1c

@ Vectored IRQ: the controller sends the core to 0x20 + 0x20 * group + 4 * n.
        .macro  VEC bit
        b       src_\bit
        .endm
        VEC 25                            @ 0x20 EINT0
        VEC 24                            @ 0x24 EINT1
        VEC 23                            @ 0x28 EINT2
        VEC 22                            @ 0x2c EINT3
        VEC 21                            @ 0x30 EINT4/5/6/7
        VEC 20                            @ 0x34 TICK
        b       .                         @ 0x38
        b       .                         @ 0x3c
        VEC 19                            @ 0x40 ZDMA0
        VEC 18                            @ 0x44 ZDMA1
        VEC 17                            @ 0x48 BDMA0
        VEC 16                            @ 0x4c BDMA1
        VEC 15                            @ 0x50 WDT
        VEC 14                            @ 0x54 UERR0/1
        b       .                         @ 0x58
        b       .                         @ 0x5c
        VEC 13                            @ 0x60 TIMER0
        VEC 12                            @ 0x64 TIMER1
        VEC 11                            @ 0x68 TIMER2
        VEC 10                            @ 0x6c TIMER3
        VEC 9                             @ 0x70 TIMER4
        VEC 8                             @ 0x74 TIMER5
        b       .                         @ 0x78
        b       .                         @ 0x7c
        VEC 7                             @ 0x80 URXD0
        VEC 6                             @ 0x84 URXD1
        VEC 5                             @ 0x88 IIC
        VEC 4                             @ 0x8c SIO
        VEC 3                             @ 0x90 UTXD0
        VEC 2                             @ 0x94 UTXD1
        b       .                         @ 0x98
        b       .                         @ 0x9c
        VEC 1                             @ 0xa0 RTC
        b       .
        b       .
        b       .
        b       .
        b       .
        b       .
        b       .
        VEC 0                             @ 0xc0 ADC

@ Fixed places the board uses: the address a function called by the test
@ harness returns to, and where a core with nothing to run waits.
        .org    0x100
        .word   0                         @ reserved
        .global call_return
call_return:
        b       call_return
        .global idle
idle:                                     @ 0x108: where a parked core waits
        b       idle

@ Jump to the handler held in a table slot without touching any register:
@ the slot's contents are placed on the stack and popped into the PC.
        .macro  DISPATCH slot
        sub     sp, sp, #4
        stmfd   sp!, {r0}
        ldr     r0, =\slot
        ldr     r0, [r0]
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}
        .endm

to_undef:   DISPATCH ISR_TABLE + 0x04
to_swi:     DISPATCH ISR_TABLE + 0x08
to_pabort:  DISPATCH ISR_TABLE + 0x0c
to_dabort:  DISPATCH ISR_TABLE + 0x10
to_irq:     DISPATCH ISR_TABLE + 0x18
to_fiq:     DISPATCH ISR_TABLE + 0x1c
        .ltorg

        .irp    bit, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25
src_\bit:   DISPATCH ISR_TABLE + 0x20 + 4 * \bit
        .endr
        .ltorg

reset:
        @ The memory controller as a board monitor leaves it for 64 MHz: all
        @ thirteen registers in one STMIA, as the controller wants them.
        adr     r0, memory_setup
        ldmia   r0, {r1-r13}
        ldr     r0, =0x01c80000
        stmia   r0, {r1-r13}
@ The chip runs from the 8 MHz crystal until PLLCON is written: set the PLL
@ to 51.2 MHz (its reset value) as a board monitor does before it starts a
@ program. The core waits out the lock time.
        ldr     r0, =0x01d80000           @ PLLCON
        ldr     r1, =0x38080
        str     r1, [r0]
        msr     cpsr_c, #0xdb             @ UND, IRQ and FIQ masked
        ldr     sp, =UND_STACK
        msr     cpsr_c, #0xd7             @ ABT
        ldr     sp, =ABT_STACK
        msr     cpsr_c, #0xd2             @ IRQ
        ldr     sp, =IRQ_STACK
        msr     cpsr_c, #0xd1             @ FIQ
        ldr     sp, =FIQ_STACK
        msr     cpsr_c, #0xdf             @ SYS, the user registers
        ldr     sp, =USR_STACK
        msr     cpsr_c, #0xd3             @ SVC: main runs here
        ldr     sp, =SVC_STACK
        mov     r0, #0
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        mov     fp, #0
        ldr     r12, =ENTRY
        ldr     r12, [r12]
        cmp     r12, #0
        adreq   r12, idle
        adr     lr, main_returned
        bx      r12
main_returned:
        b       main_returned
        .ltorg

@ The flash (bank 0) and the SDRAM (bank 6) are 16-bit parts; the other
@ banks hold nothing on the board and keep the manual's example timing.
memory_setup:
        .word   0x11111112                @ BWSCON: every bank 16 bits wide
        .word   0x00000600                @ BANKCON0: flash, Tacc 10 clocks (156 ns)
        .word   0x00000700                @ BANKCON1..5: Tacc 14 clocks
        .word   0x00000700
        .word   0x00000700
        .word   0x00000700
        .word   0x00000700
        .word   0x00018000                @ BANKCON6: SDRAM, Trcd 2 clocks, 8 column bits
        .word   0x00018000                @ BANKCON7: the same
        .word   0x0080041a                @ REFRESH: on, Trp 2, Trc 4, 15.6 us at 64 MHz
        .word   0x00000010                @ BANKSIZE: SCLK only for SDRAM cycles, 32M/32M
        .word   0x00000020                @ MRSRB6: CAS latency 2
        .word   0x00000020                @ MRSRB7
