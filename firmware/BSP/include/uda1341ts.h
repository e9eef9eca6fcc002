/* UDA1341TS audio codec, configured over the L3 bus (write only). */
#ifndef UDA1341TS_H
#define UDA1341TS_H

#include "common_types.h"

#define UDA_DAC 1
#define UDA_ADC 2

/* Volume uses a six-bit range, 0 to 63; 0x20 is 32, about half. */
#define VOL_MAX 0x3F
#define VOL_MED 0x20
#define VOL_MIN 0x0

#define MUTE_ON 1
#define MUTE_OFF 0

#ifdef __cplusplus
extern "C" {
#endif

void uda1341ts_init(void);
void uda1341ts_mute(uint8 on);
void uda1341ts_on(uint8 converter);
void uda1341ts_off(uint8 converter);
/* The bus is write only, so this state cannot be read back from the codec. */
uint8 uda1341ts_status(uint8 converter);
void uda1341ts_setvol(uint8 vol);
uint8 uda1341ts_getvol(void);

#ifdef __cplusplus
}
#endif

#endif
