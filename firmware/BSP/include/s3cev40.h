/* S3CEV40 board: memory map, board wiring, handler table and debounce times. */
#ifndef S3CEV40_H
#define S3CEV40_H

#include "common_types.h"
#include "s3c44b0x.h"

#define CLKIN 8000000U
#define CPU "S3C44B0X"

#define ROM_START_ADDRESS 0x00000000U
#define ROM_END_ADDRESS 0x001FFFFFU
#define ROM_SIZE (ROM_END_ADDRESS - ROM_START_ADDRESS + 1)
#define RAM_START_ADDRESS 0x0C000000U
#define RAM_END_ADDRESS 0x0C7FFFFFU
#define RAM_SIZE (RAM_END_ADDRESS - RAM_START_ADDRESS + 1)

/* Seven-segment latch on bank 1 (nGCS1 on PB6), write only, 0 lights a segment */
#define SEGS (*(volatile uint8 *)0x02140000)
/* Keypad matrix on bank 3 (nGCS3 on PB8), read only */
#define KEYPAD_ADDR ((volatile uint8 *)0x06000000)

/* Names the board gives to the external interrupt lines */
#define BIT_PB BIT_EINT4567
#define BIT_ETHERNET BIT_EINT3
#define BIT_TS BIT_EINT2
#define BIT_KEYPAD BIT_EINT1
#define BIT_USB BIT_EINT0
#define BIT_IDE_DMACK BIT_EINT4
#define BIT_IDE_INTRQ BIT_EINT5
#define BIT_LEFTPB BIT_EINT6
#define BIT_RIGHTPB BIT_EINT7

/* Debounce delays in milliseconds */
#define KEYPAD_KEYDOWN_DELAY 30
#define KEYPAD_KEYUP_DELAY 100
#define PB_KEYDOWN_DELAY 30
#define PB_KEYUP_DELAY 100

/* Handler table at the top of RAM: one handler address per exception and source */
#define ISR_TABLE_ADDRESS 0x0C7FFF00U
#define ISR_SLOT(n) (*(volatile uint32 *)(ISR_TABLE_ADDRESS + 4 * (n)))
#define pISR_RESET ISR_SLOT(0)
#define pISR_UNDEF ISR_SLOT(1)
#define pISR_SWI ISR_SLOT(2)
#define pISR_PABORT ISR_SLOT(3)
#define pISR_DABORT ISR_SLOT(4)
#define pISR_IRQ ISR_SLOT(6)
#define pISR_FIQ ISR_SLOT(7)
/* Slot of the source with controller bit b: 0x0c7fff20 + 4 * b */
#define pISR_ADC ISR_SLOT(8 + 0)
#define pISR_RTC ISR_SLOT(8 + 1)
#define pISR_UTXD1 ISR_SLOT(8 + 2)
#define pISR_UTXD0 ISR_SLOT(8 + 3)
#define pISR_SIO ISR_SLOT(8 + 4)
#define pISR_IIC ISR_SLOT(8 + 5)
#define pISR_URXD1 ISR_SLOT(8 + 6)
#define pISR_URXD0 ISR_SLOT(8 + 7)
#define pISR_TIMER5 ISR_SLOT(8 + 8)
#define pISR_TIMER4 ISR_SLOT(8 + 9)
#define pISR_TIMER3 ISR_SLOT(8 + 10)
#define pISR_TIMER2 ISR_SLOT(8 + 11)
#define pISR_TIMER1 ISR_SLOT(8 + 12)
#define pISR_TIMER0 ISR_SLOT(8 + 13)
#define pISR_UERR01 ISR_SLOT(8 + 14)
#define pISR_WDT ISR_SLOT(8 + 15)
#define pISR_BDMA1 ISR_SLOT(8 + 16)
#define pISR_BDMA0 ISR_SLOT(8 + 17)
#define pISR_ZDMA1 ISR_SLOT(8 + 18)
#define pISR_ZDMA0 ISR_SLOT(8 + 19)
#define pISR_TICK ISR_SLOT(8 + 20)
#define pISR_PB ISR_SLOT(8 + 21)
#define pISR_ETHERNET ISR_SLOT(8 + 22)
#define pISR_TS ISR_SLOT(8 + 23)
#define pISR_KEYPAD ISR_SLOT(8 + 24)
#define pISR_USB ISR_SLOT(8 + 25)

#endif
