/* The seven-segment digit: an 8-bit latch at SEGS, 0 lights a segment. */
#ifndef SEGS_H
#define SEGS_H

#include "common_types.h"

#define SEGS_OFF 0xff

#ifdef __cplusplus
extern "C" {
#endif

void segs_init(void);
void segs_off(void);
/* Shows the hexadecimal digit n & 0xf */
void segs_putchar(uint8 n);
/* The digit shown, or SEGS_OFF while dark */
uint8 segs_status(void);

#ifdef __cplusplus
}
#endif

#endif
