/* Clock gating of the on-chip blocks through CLKCON. */
#ifndef POWER_H
#define POWER_H

#include "common_types.h"

/* Device numbers: each is the number of the CLKCON bit that gates the block */
#define TIMER 3
#define ZDMA 4
#define SIO 5
#define LCD 6
#define BDMA 7
#define UART0 8
#define UART1 9
#define GPIO 10
#define RTC 11
#define ADC 12
#define IIC 13
#define IIS 14

#ifdef __cplusplus
extern "C" {
#endif

/* Switches on the device's clock and the clocks it depends on (GPIO, BDMA) */
void power_on(uint8 device);
/* Switches off the device's clock; BDMA too once no peripheral-bus device is on */
void power_off(uint8 device);
/* 1 if the device's clock bit is set, else 0 */
uint8 power_status(uint8 device);

#ifdef __cplusplus
}
#endif

#endif
