/* System start-up, processor state, handler table dummies and memory helpers. */
#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"

/* Processor modes: the mode field, bits 4..0 of the CPSR */
#define USRMODE 0x10
#define FIQMODE 0x11
#define IRQMODE 0x12
#define SVCMODE 0x13
#define ABTMODE 0x17
#define UNDMODE 0x1b
#define SYSMODE 0x1f

/*
 * SET_OPMODE(mode): replaces the CPSR mode field, other bits unchanged.
 * sp and lr are banked per mode, so the current sp is carried across the
 * switch in r0 (never banked, not even by FIQ mode) and the code goes on with
 * the stack it had; lr is declared clobbered so that nothing is kept in it.
 */
#define SET_OPMODE(mode)                        \
  do {                                          \
    register uint32 opmode_sp_ __asm__("r0");   \
    register uint32 opmode_psr_ __asm__("r1");  \
    __asm__ volatile(                           \
        "mov   %0, sp\n\t"                      \
        "mrs   %1, cpsr\n\t"                    \
        "bic   %1, %1, #0x1f\n\t"               \
        "orr   %1, %1, %2\n\t"                  \
        "msr   cpsr_c, %1\n\t"                  \
        "mov   sp, %0"                          \
        : "=&r"(opmode_sp_), "=&r"(opmode_psr_) \
        : "r"((uint32)(mode)&0x1fU)             \
        : "lr", "memory");                      \
  } while (0)

/* SET_IRQFLAG(value): the CPSR I bit (bit 7) <- value; 1 disables IRQ in the core */
#define SET_IRQFLAG(value)             \
  do {                                 \
    uint32 irqflag_psr_;               \
    __asm__ volatile(                  \
        "mrs   %0, cpsr\n\t"           \
        "bic   %0, %0, #0x80\n\t"      \
        "orr   %0, %0, %1, lsl #7\n\t" \
        "msr   cpsr_c, %0"             \
        : "=&r"(irqflag_psr_)          \
        : "r"((uint32)(value)&1U)      \
        : "memory");                   \
  } while (0)

/* SET_FIQFLAG(value): the CPSR F bit (bit 6) <- value; 1 disables FIQ in the core */
#define SET_FIQFLAG(value)             \
  do {                                 \
    uint32 fiqflag_psr_;               \
    __asm__ volatile(                  \
        "mrs   %0, cpsr\n\t"           \
        "bic   %0, %0, #0x40\n\t"      \
        "orr   %0, %0, %1, lsl #6\n\t" \
        "msr   cpsr_c, %0"             \
        : "=&r"(fiqflag_psr_)          \
        : "r"((uint32)(value)&1U)      \
        : "memory");                   \
  } while (0)

/*
 * INT_DISABLE ... INT_ENABLE: critical section with IRQ and FIQ masked.
 *
 * INT_DISABLE opens a block, saves the whole CPSR in a local of that block
 * and sets I and F; INT_ENABLE writes the saved control byte back (I, F and
 * mode as they were) and closes the block. The CPSR is kept in a local
 * rather than pushed with an explicit instruction because the compiler
 * addresses its own locals relative to sp, and a push inside a function body
 * would shift them. Consequences of the block form:
 *   - a pair must sit in one block of one function (it cannot straddle a
 *     return, a brace, or an #if), and the compiler rejects a lone half;
 *   - pairs nest, last in first out, by construction: each INT_ENABLE
 *     restores the state saved by the INT_DISABLE it closes.
 *
 *   INT_DISABLE;
 *   counter++;
 *   INT_ENABLE;
 */
#define INT_DISABLE                                     \
  {                                                     \
    uint32 saved_cpsr_;                                 \
    {                                                   \
      uint32 int_disable_tmp_;                          \
      __asm__ volatile(                                 \
          "mrs   %0, cpsr\n\t"                          \
          "orr   %1, %0, #0xc0\n\t"                     \
          "msr   cpsr_c, %1"                            \
          : "=&r"(saved_cpsr_), "=&r"(int_disable_tmp_) \
          :                                             \
          : "memory");                                  \
    }

#define INT_ENABLE                                                      \
  __asm__ volatile("msr   cpsr_c, %0" : : "r"(saved_cpsr_) : "memory"); \
  }

#ifdef __cplusplus
extern "C" {
#endif

/* The system clock in hertz: 64000000 after sys_init */
extern uint32 mclk;

/* Watchdog off, 64 MHz, clocks on, vectored IRQ, dummies installed, ports, UART0, report */
void sys_init(void);

/* Word-aligned block of nbytes above the image, never freed; NULL if it would reach
   the pictures at 0x0c210000 (the heap is then left as it was) */
void* getmem(uint32 nbytes);

/* IDLE mode until an interrupt request wakes the core */
void sleep(void);

/* Dummy handlers: each reports its own name through the fatal-error exit */
void isr_SWI_dummy(void);
void isr_UNDEF_dummy(void);
void isr_IRQ_dummy(void);
void isr_FIQ_dummy(void);
void isr_PABORT_dummy(void);
void isr_DABORT_dummy(void);
void isr_ADC_dummy(void);
void isr_RTC_dummy(void);
void isr_UTXD1_dummy(void);
void isr_UTXD0_dummy(void);
void isr_SIO_dummy(void);
void isr_IIC_dummy(void);
void isr_URXD1_dummy(void);
void isr_URXD0_dummy(void);
void isr_TIMER5_dummy(void);
void isr_TIMER4_dummy(void);
void isr_TIMER3_dummy(void);
void isr_TIMER2_dummy(void);
void isr_TIMER1_dummy(void);
void isr_TIMER0_dummy(void);
void isr_UERR01_dummy(void);
void isr_WDT_dummy(void);
void isr_BDMA1_dummy(void);
void isr_BDMA0_dummy(void);
void isr_ZDMA1_dummy(void);
void isr_ZDMA0_dummy(void);
void isr_TICK_dummy(void);
void isr_PB_dummy(void);
void isr_ETHERNET_dummy(void);
void isr_TS_dummy(void);
void isr_KEYPAD_dummy(void);
void isr_USB_dummy(void);

#ifdef __cplusplus
}
#endif

#endif
