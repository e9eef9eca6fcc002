/* Keypad event generator: time-stamped keypad commands queued for the main loop. */
#ifndef EVENTGENERATOR_H
#define EVENTGENERATOR_H

#include "common_types.h"
#include "rtc.h"

/* Event ids */
#define ABRECAJA 1      /* open checkout arg */
#define CIERRACAJA 2    /* close checkout arg */
#define CAJALIBRE 3     /* checkout arg has become free */
#define CLIENTEESPERA 4 /* at least one customer is waiting */
#define SINCLIENTES 5   /* no customers are waiting */

typedef struct {
  rtc_time_t time; /* when the command was recognised */
  uint8 id;
  uint8 arg; /* checkout 0..9 for ids 1..3, 0 for ids 4 and 5 */
} event_t;

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE while the queue holds at least one event */
boolean any_event(void);
/* Takes the oldest event out into *pevent; only after any_event() said TRUE */
void get_event(event_t* pevent);
/* Keypad, timers, LEDs, digit, queue and recognizer; arms the keypad interrupt */
void eventGenerator_init(void);

#ifdef __cplusplus
}
#endif

#endif
