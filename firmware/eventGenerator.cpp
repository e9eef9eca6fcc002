/*
 * Keypad event generator. Four interrupt handlers hand over to one another in
 * a fixed cycle: the keypad's any-key line (EINT1) sees a press, timer 0 waits
 * out its bounce and reads the key, the line then sees the release and timer 0
 * waits out that bounce before the next press is armed. Each key read becomes
 * a command: a digit alone frees a checkout, A or C then a digit opens or
 * closes it, E toggles "customers waiting". Commands go into a ring queue
 * with one producer (timer 0 handler) and one consumer (the main loop).
 */

#include "eventGenerator.h"

#include "keypad.h"
#include "leds.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "segs.h"
#include "system.h"
#include "timers.h"

#define MAXEVENTS 256

/* File-local state carries __asm__ labels so that its plain names stay in the
   symbol table, where the debugger and the board tests look them up. */

/* Only size is changed by both sides; head is the consumer's, tail the
   producer's. Full at MAXEVENTS - 1. */
static volatile struct {
  event_t buffer[MAXEVENTS];
  uint16 size;
  uint16 head;
  uint16 tail;
} efifo __asm__("efifo") __attribute__((used));

/* A prefix key (A or C) waits for its checkout digit */
static boolean arg_needed __asm__("arg_needed") __attribute__((used));
/* The keypad side's own record of the customers-waiting state (key E) */
static boolean clients_waiting __asm__("clients_waiting") __attribute__((used));

extern "C" {

static void efifo_init(void) __attribute__((used));
static void efifo_enqueue(event_t* pevent) __attribute__((used));
static void efifo_dequeue(event_t* pevent) __attribute__((used));
static boolean efifo_is_empty(void) __attribute__((used));
static boolean efifo_is_full(void) __attribute__((used));

static void keypad_down_isr(void) __attribute__((interrupt("IRQ"), used));
static void timer0_down_isr(void) __attribute__((interrupt("IRQ"), used));
static void keypad_up_isr(void) __attribute__((interrupt("IRQ"), used));
static void timer0_up_isr(void) __attribute__((interrupt("IRQ"), used));

/* ---- Event queue --------------------------------------------------------- */

static void efifo_init(void) {
  efifo.head = 0;
  efifo.tail = 0;
  efifo.size = 0;
}

static void efifo_enqueue(event_t* pevent) {
  volatile event_t* slot = &efifo.buffer[efifo.tail];
  volatile uint8* dst = (volatile uint8*)&slot->time;
  const uint8* src = (const uint8*)&pevent->time;
  for (uint32 i = 0; i < sizeof(rtc_time_t); i++) dst[i] = src[i];
  slot->id = pevent->id;
  slot->arg = pevent->arg;

  uint16 tail = (uint16)(efifo.tail + 1);
  if (tail == MAXEVENTS) tail = 0;
  efifo.tail = tail;

  /* The slot is complete and tail has moved before the consumer can count it */
  INT_DISABLE;
  efifo.size = (uint16)(efifo.size + 1);
  INT_ENABLE;
}

static void efifo_dequeue(event_t* pevent) {
  volatile event_t* slot = &efifo.buffer[efifo.head];
  const volatile uint8* src = (const volatile uint8*)&slot->time;
  uint8* dst = (uint8*)&pevent->time;
  for (uint32 i = 0; i < sizeof(rtc_time_t); i++) dst[i] = src[i];
  pevent->id = slot->id;
  pevent->arg = slot->arg;

  uint16 head = (uint16)(efifo.head + 1);
  if (head == MAXEVENTS) head = 0;
  efifo.head = head;

  /* The producer may interrupt this read-modify-write otherwise */
  INT_DISABLE;
  efifo.size = (uint16)(efifo.size - 1);
  INT_ENABLE;
}

static boolean efifo_is_empty(void) { return efifo.size == 0 ? TRUE : FALSE; }

static boolean efifo_is_full(void) { return efifo.size == MAXEVENTS - 1 ? TRUE : FALSE; }

boolean any_event(void) { return efifo_is_empty() ? FALSE : TRUE; }

void get_event(event_t* pevent) { efifo_dequeue(pevent); }

/* ---- Keypad handler cycle ------------------------------------------------ */

/* EINT1 mode field (bits 6..4, bit 7 cleared with it) */
#define EINT1_FALLING 0x20u
#define EINT1_RISING 0x40u
#define EINT1_MODE(m) (EXTINT = (EXTINT & ~0xF0u) | (m))

/* The line fell: a key went down */
static void keypad_down_isr(void) {
  timer0_open_ms(timer0_down_isr, KEYPAD_KEYDOWN_DELAY, TIMER_ONE_SHOT);
  INTMSK |= BIT_KEYPAD; /* no bounce reaches us while the timer runs */
  I_ISPC = BIT_KEYPAD;
}

static void enqueue(event_t* event) {
  if (!efifo_is_full()) efifo_enqueue(event); /* a full queue drops the event */
}

/* The press has settled: read the key and recognise the command */
static void timer0_down_isr(void) {
  static event_t event __asm__(
      "event"); /* kept between presses: a prefix's id waits for its digit */
  volatile uint8 aux;

  aux = keypad_scan();

  if (aux == KEYPAD_FAILURE) {
    segs_off(); /* released before the scan */
  } else {
    segs_putchar(aux);
    if (!arg_needed) {
      if (aux <= KEYPAD_KEY9) {
        event.id = CAJALIBRE;
        event.arg = aux;
        rtc_gettime(&event.time);
        enqueue(&event);
      } else if (aux == KEYPAD_KEYA) {
        event.id = ABRECAJA;
        arg_needed = TRUE;
      } else if (aux == KEYPAD_KEYC) {
        event.id = CIERRACAJA;
        arg_needed = TRUE;
      } else if (aux == KEYPAD_KEYE) {
        event.id = clients_waiting ? SINCLIENTES : CLIENTEESPERA;
        event.arg = 0;
        rtc_gettime(&event.time);
        led_toggle(LEFT_LED);
        led_toggle(RIGHT_LED);
        enqueue(&event);
        clients_waiting = clients_waiting ? FALSE : TRUE;
      }
      /* B, D and F are only shown */
    } else if (aux <= KEYPAD_KEY9) {
      event.arg = aux; /* id is still the prefix's */
      rtc_gettime(&event.time);
      enqueue(&event);
      arg_needed = FALSE;
    }
    /* a letter after a prefix leaves the prefix pending */
  }

  EINT1_MODE(EINT1_RISING);
  keypad_open(keypad_up_isr);
  I_ISPC = BIT_TIMER0;
}

/* The line rose: the key was released */
static void keypad_up_isr(void) {
  timer0_open_ms(timer0_up_isr, KEYPAD_KEYUP_DELAY, TIMER_ONE_SHOT);
  INTMSK |= BIT_KEYPAD;
  I_ISPC = BIT_KEYPAD;
}

/* The release has settled: wait for the next press */
static void timer0_up_isr(void) {
  EINT1_MODE(EINT1_FALLING);
  keypad_open(keypad_down_isr);
  I_ISPC = BIT_TIMER0;
}

void eventGenerator_init(void) {
  keypad_init();
  timers_init();
  leds_init();
  segs_init();
  efifo_init();
  arg_needed = FALSE;
  clients_waiting = FALSE;
  EINT1_MODE(EINT1_FALLING); /* a press raises the interrupt */
  keypad_open(keypad_down_isr);
}

}  // extern "C"
