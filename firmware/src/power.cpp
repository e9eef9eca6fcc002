/* Clock gating: CLKCON is the only record. */
#include "power.h"

#include "s3c44b0x.h"

#define CLK_GPIO (1U << GPIO)
#define CLK_BDMA (1U << BDMA)
/* Every block on the peripheral bus, which runs on the BDMA clock */
#define CLK_PERIPHERAL_BUS 0x7F68U

extern "C" void power_on(uint8 device) {
  switch (device) {
    case TIMER:
    case SIO:
    case LCD:
    case UART0:
    case UART1:
    case ADC:
    case IIC:
    case IIS:
      CLKCON = CLKCON | (1U << device) | CLK_GPIO | CLK_BDMA;
      break;
    case GPIO:
    case RTC:
      CLKCON = CLKCON | (1U << device) | CLK_BDMA;
      break;
    case ZDMA:
    case BDMA:
      CLKCON = CLKCON | (1U << device);
      break;
    default: /* power-mode bits 0..2 and numbers above 14 */
      break;
  }
}

extern "C" void power_off(uint8 device) {
  switch (device) {
    case TIMER:
    case SIO:
    case LCD:
    case UART0:
    case UART1:
    case GPIO:
    case RTC:
    case ADC:
    case IIC:
    case IIS:
      CLKCON = CLKCON & ~(1U << device);
      if ((CLKCON & CLK_PERIPHERAL_BUS) == 0) CLKCON = CLKCON & ~CLK_BDMA;
      break;
    case ZDMA:
    case BDMA:
      CLKCON = CLKCON & ~(1U << device);
      break;
    default:
      break;
  }
}

extern "C" uint8 power_status(uint8 device) {
  /* A shift by 32 or more reads as 0, as the core's own register shift gives */
  if (device > 31) return 0;
  return (uint8)((CLKCON & (1U << device)) >> device);
}
