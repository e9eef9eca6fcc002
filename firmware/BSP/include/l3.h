/* L3 control bus of the codec, bit-banged on PA9 (data), PB4 (mode) and PB5 (clock). */
#ifndef L3_H
#define L3_H

#include "common_types.h"

#define L3_ADDR_MODE 0
#define L3_DATA_MODE 1

#ifdef __cplusplus
extern "C" {
#endif

void L3_init(void);
void L3_putByte(uint8 byte, uint8 mode);

#ifdef __cplusplus
}
#endif

#endif
