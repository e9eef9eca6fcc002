/* The few S3C44B0X registers these example programs touch. */
#ifndef EXAMPLES_REGS_H
#define EXAMPLES_REGS_H

#include <stdint.h>

/* Volatile makes each use a real bus access, so the status reads in polling loops are not folded
   into one. */
#define REG(a) (*(volatile uint32_t*)(a))
#define REG16(a) (*(volatile uint16_t*)(a))
#define REG8(a) (*(volatile uint8_t*)(a))

#define SYSCFG REG(0x01C00000)
#define PLLCON REG(0x01D80000)
#define LOCKTIME REG(0x01D8000C)
#define ULCON0 REG(0x01D00000)
#define UCON0 REG(0x01D00004)
#define UFCON0 REG(0x01D00008)
#define UMCON0 REG(0x01D0000C)
#define UTRSTAT0 REG(0x01D00010)
#define UTXH0 REG8(0x01D00020)
#define UBRDIV0 REG(0x01D00028)
#define ULCON1 REG(0x01D04000)
#define UCON1 REG(0x01D04004)
#define UFCON1 REG(0x01D04008)
#define UMCON1 REG(0x01D0400C)
#define UTRSTAT1 REG(0x01D04010)
#define UTXH1 REG8(0x01D04020)
#define URXH1 REG8(0x01D04024)
#define UBRDIV1 REG(0x01D04028)
#define PCONB REG(0x01D20008)
#define PDATB REG(0x01D2000C)
#define WTCON REG(0x01D30000)
#define TCFG0 REG(0x01D50000)
#define TCFG1 REG(0x01D50004)
#define TCON REG(0x01D50008)
#define TCNTB0 REG(0x01D5000C)
#define TCMPB0 REG(0x01D50010)
#define INTCON REG(0x01E00000)
/* A set bit masks its source, so a source is enabled by clearing its bit. */
#define INTMSK REG(0x01E0000C)
#define I_ISPR REG(0x01E00020)
#define I_ISPC REG(0x01E00024)

/* A bit number, not a mask: 1u << 13 is 0x2000 in INTMSK and I_ISPC, and ISR_SLOT(13) is
   0x0c7fff54. */
#define IRQ_TIMER0 13
/* Gates all sources at once: an interrupt gets through only while this bit and the source's own
   bit are both clear in INTMSK. */
#define IRQ_GLOBAL 26

/* The monitor's handler table. */
#define ISR_SLOT(n) REG(0x0c7fff00 + 0x20 + 4 * (n))

#endif
