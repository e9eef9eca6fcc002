/* Push-buttons on EINT6 and EINT7: scan, state, debounced blocking reads, interrupt handler. */
#ifndef PBS_H
#define PBS_H

#include "common_types.h"

/* A button's code is its bit in PDATG */
#define PB_LEFT (1 << 6)
#define PB_RIGHT (1 << 7)
#define PB_FAILURE 0xff
#define PB_TIMEOUT 0xfe

#define PB_DOWN 1
#define PB_UP 0

#ifdef __cplusplus
extern "C" {
#endif

void pbs_init(void);
void pbs_open(void (*isr)(void));
void pbs_close(void);
uint8 pb_scan(void);
uint8 pb_status(uint8 scancode);
void pb_wait_keydown(uint8 scancode);
void pb_wait_keyup(uint8 scancode);
void pb_wait_any_keydown(void);
void pb_wait_any_keyup(void);
uint8 pb_getchar(void);
uint8 pb_getchartime(uint16* ms);
/* ms from 1 to 6553 */
uint8 pb_timeout_getchar(uint16 ms);

#ifdef __cplusplus
}
#endif

#endif
