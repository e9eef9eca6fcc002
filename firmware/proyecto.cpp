/*
 * Checkout-queue director. main brings the board up, asks for the date and
 * time, then takes keypad events out of the queue for ever: each is logged on
 * the console, updates the table of ten checkouts and, whenever a checkout is
 * free and somebody is waiting, calls the next customer to it with the
 * checkout's picture and spoken announcement. The push-buttons count the queue
 * while customers wait; the RTC tick keeps a clock on the screen.
 */

#include "common_types.h"
#include "eventGenerator.h"
#include "iis.h"
#include "lcd.h"
#include "pbs.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "uart.h"
#include "uda1341ts.h"

/* Pictures: 320x240 4 bpp BMP images, one per 64 KB, loaded before start-up */
#define CAJA0 ((uint8*)0x0c210000)
#define CAJA1 ((uint8*)0x0c220000)
#define CAJA2 ((uint8*)0x0c230000)
#define CAJA3 ((uint8*)0x0c240000)
#define COLAVACIA ((uint8*)0x0c250000)
#define CAJA4 ((uint8*)0x0c260000)
#define CAJA5 ((uint8*)0x0c270000)
#define CAJA6 ((uint8*)0x0c280000)
#define CAJA7 ((uint8*)0x0c290000)
#define CAJA8 ((uint8*)0x0c2A0000)
#define CAJA9 ((uint8*)0x0c2B0000)

/* Sounds: 16-bit stereo PCM; sizes in bytes */
#define CAJA0_S ((int16*)0x0c400000)
#define CAJA1_S ((int16*)0x0c427000)
#define CAJA2_S ((int16*)0x0c44e000)
#define CAJA3_S ((int16*)0x0c475000)
#define CAJA4_S ((int16*)0x0c49d000)
#define CAJA5_S ((int16*)0x0c4c5000)
#define CAJA6_S ((int16*)0x0c4ee000)
#define CAJA7_S ((int16*)0x0c516000)
#define CAJA8_S ((int16*)0x0c53e000)
#define CAJA9_S ((int16*)0x0c565000)
#define BLANCANAVIDAD ((int16*)0x0c58c000)

#define CAJA0_SIZE 156000
#define CAJA1_SIZE 142000
#define CAJA2_SIZE 156000
#define CAJA3_SIZE 160000
#define CAJA4_SIZE 160000
#define CAJA5_SIZE 164000
#define CAJA6_SIZE 160000
#define CAJA7_SIZE 160000
#define CAJA8_SIZE 156000
#define CAJA9_SIZE 156000
/* One looping transfer counts the low 20 bits only: the tune loops over its
   first 902,848 bytes */
#define BLANCA_SIZE 3000000

#define MAX_CAJAS 10

typedef struct {
  boolean cajaAbierta; /* open */
  boolean cajaLibre;   /* open and nobody being served */
} colaCajas;

extern "C" {

/* Customers counted in the queue: the buttons change it while
   clientesEsperando is TRUE, the call rule while it is FALSE */
volatile uint32 contadorClientes;
/* Customers are known to be waiting; written by the main loop only */
volatile boolean clientesEsperando;

void init(void);
void fechas(rtc_time_t rtc_time);
void isr_lcd_fechas(void) __attribute__((interrupt("IRQ")));
void isr_pb(void) __attribute__((interrupt("IRQ")));
void initCajas(colaCajas* cola);
void muestroCaja(uint8 num);
void reproduzcoCaja(uint8 num);
void iis_pausa(void);

}  // extern "C"

/* ---- Customer call ------------------------------------------------------- */

static void llamoCliente(colaCajas* cola, uint8 n) {
  uart0_puts("pase a la caja  numero ");
  uart0_putint(n);
  uart0_putchar('\n');
  muestroCaja(n);
  reproduzcoCaja(n);
  sw_delay_s(2);
  cola[n].cajaLibre = FALSE;
}

/* A checkout n is free: call somebody if anybody is there to call */
static void reglaLlamada(colaCajas* cola, uint8 n) {
  if (!clientesEsperando) {
    if (contadorClientes == 0) return;
    contadorClientes = contadorClientes - 1;
  }
  llamoCliente(cola, n);
}

/* Customers are waiting now: every free checkout calls one */
static void barridoCajas(colaCajas* cola) {
  for (uint8 i = 0; i < MAX_CAJAS; i++)
    if (cola[i].cajaAbierta && cola[i].cajaLibre) llamoCliente(cola, i);
}

static void logEvento(const event_t* event) {
  uart0_puts("\n(");
  uart0_putint(event->time.mday);
  uart0_putchar('/');
  uart0_putint(event->time.mon);
  uart0_putchar('/');
  uart0_putint(event->time.year);
  uart0_putchar(' ');
  uart0_putint(event->time.hour);
  uart0_putchar(':');
  uart0_putint(event->time.min);
  uart0_putchar(':');
  uart0_putint(event->time.sec);
  uart0_puts(")");
}

static void despachoEvento(colaCajas* cola, const event_t* event) {
  const uint8 n = event->arg;
  switch (event->id) {
    case ABRECAJA:
      uart0_puts(" Abre la caja numero ");
      uart0_putint(n);
      uart0_puts("\n");
      if (!cola[n].cajaAbierta) {
        cola[n].cajaAbierta = TRUE;
        cola[n].cajaLibre = TRUE;
        reglaLlamada(cola, n);
      } else {
        uart0_puts(" Esa caja ya esta abierta ");
      }
      break;
    case CIERRACAJA:
      uart0_puts(" Cierra la caja numero ");
      uart0_putint(n);
      cola[n].cajaAbierta = FALSE;
      cola[n].cajaLibre = FALSE;
      break;
    case CAJALIBRE:
      if (!cola[n].cajaAbierta) {
        uart0_puts("Esa caja no esta abierta");
      } else {
        if (!cola[n].cajaLibre) {
          uart0_puts(" Esta libre la caja numero ");
          uart0_putint(n);
          uart0_putchar('\n');
          cola[n].cajaLibre = TRUE;
        } else {
          uart0_puts(" La caja numero ");
          uart0_putint(n);
          uart0_puts(" ya esta libre ");
          uart0_puts("\n");
        }
        reglaLlamada(cola, n);
      }
      break;
    case CLIENTEESPERA:
      uart0_puts(" Al menos hay un cliente esperando");
      uart0_puts("\n");
      clientesEsperando = TRUE;
      barridoCajas(cola);
      break;
    case SINCLIENTES:
      uart0_puts(" No hay clientes esperando");
      clientesEsperando = FALSE;
      break;
    default:
      break;
  }
}

int main(void) {
  colaCajas cola[MAX_CAJAS];
  event_t event;
  /* fechas fills every field but the day of the week, which nothing reads;
     it goes to the clock as 1, a valid day */
  rtc_time_t rtc_time = {};
  rtc_time.wday = 1;

  init();
  fechas(rtc_time);
  pbs_open(isr_pb);
  initCajas(cola);
  eventGenerator_init();

  for (;;) {
    if (any_event()) {
      get_event(&event);
      logEvento(&event);
      despachoEvento(cola, &event);
    }
  }
}

extern "C" {

void initCajas(colaCajas* cola) {
  for (uint8 i = 0; i < MAX_CAJAS; i++) {
    cola[i].cajaAbierta = FALSE;
    cola[i].cajaLibre = FALSE;
  }
}

/* ---- Start-up and clock -------------------------------------------------- */

void init(void) {
  lcd_init();
  lcd_clear();
  lcd_on();
  sys_init();
  uart0_init();
  rtc_init();
  uda1341ts_init();
  pbs_init();
  iis_init(IIS_DMA);
  uda1341ts_setvol(VOL_MAX);
  contadorClientes = 0;
  clientesEsperando = FALSE;
  lcd_putWallpaper(COLAVACIA);
  iis_play(BLANCANAVIDAD, BLANCA_SIZE, TRUE);
  lcd_puts(8, 120, BLACK, "Clientes en cola: ");
  lcd_putint(146, 120, BLACK, (int32)contadorClientes);
}

void fechas(rtc_time_t rtc_time) {
  uart0_puts("\nIntroduzca fecha\n");
  uart0_puts("  - Dia: ");
  rtc_time.mday = (uint8)uart0_getint();
  uart0_puts("  - Mes: ");
  rtc_time.mon = (uint8)uart0_getint();
  uart0_puts("  - Anno (2 digitos): ");
  rtc_time.year = (uint8)uart0_getint();
  uart0_puts("Introduzca hora\n");
  uart0_puts("  - Hora: ");
  rtc_time.hour = (uint8)uart0_getint();
  uart0_puts("  - Minuto: ");
  rtc_time.min = (uint8)uart0_getint();
  uart0_puts("  - Segundo: ");
  rtc_time.sec = (uint8)uart0_getint();
  rtc_puttime(&rtc_time);
  rtc_open(isr_lcd_fechas, 127); /* (127 + 1) / 128 s: once a second */
}

/* Clock in the lower right corner. Each field only counts up by one until it
   wraps to 0, so blanking both cells at 0 is enough to clear a stale digit. */
void isr_lcd_fechas(void) {
  rtc_time_t rtc_time;
  rtc_gettime(&rtc_time);

  if (rtc_time.hour == 0) lcd_puts(210, 200, BLACK, "  ");
  lcd_putint(210, 200, BLACK, rtc_time.hour);
  lcd_puts(235, 200, BLACK, ":");
  if (rtc_time.min == 0) lcd_puts(250, 200, BLACK, "  ");
  lcd_putint(250, 200, BLACK, rtc_time.min);
  lcd_puts(275, 200, BLACK, ":");
  if (rtc_time.sec == 0) lcd_puts(290, 200, BLACK, "  ");
  lcd_putint(290, 200, BLACK, rtc_time.sec);

  I_ISPC = BIT_TICK;
}

/* ---- Customer counter ---------------------------------------------------- */

static void redibujoContador(void) {
  lcd_puts(146, 120, BLACK, "     ");
  lcd_puts(8, 120, BLACK, "Clientes en cola: ");
  lcd_putint(146, 120, BLACK, (int32)contadorClientes);
}

/* Right button adds a customer, left removes one, only while customers wait.
   pb_getchar holds the processor for the whole press. */
void isr_pb(void) {
  const uint8 scancode = pb_getchar();

  if (scancode == PB_RIGHT) {
    if (clientesEsperando) {
      contadorClientes = contadorClientes + 1;
      redibujoContador();
    }
    EXTINTPND = BIT_RIGHTPB;
  } else if (scancode == PB_LEFT) {
    if (clientesEsperando && contadorClientes != 0) {
      contadorClientes = contadorClientes - 1;
      redibujoContador();
    }
    EXTINTPND = BIT_LEFTPB;
  }

  I_ISPC = BIT_PB;
}

/* ---- Checkout announcement ----------------------------------------------- */

/* The tick and push-button handlers draw with the same routines and buffer;
   each text call here runs with interrupts masked so it stays whole */
void muestroCaja(uint8 num) {
  switch (num) {
    case 0:
      lcd_putWallpaper(CAJA0);
      break;
    case 1:
      lcd_putWallpaper(CAJA1);
      break;
    case 2:
      lcd_putWallpaper(CAJA2);
      break;
    case 3:
      lcd_putWallpaper(CAJA3);
      break;
    case 4:
      lcd_putWallpaper(CAJA4);
      break;
    case 5:
      lcd_putWallpaper(CAJA5);
      break;
    case 6:
      lcd_putWallpaper(CAJA6);
      break;
    case 7:
      lcd_putWallpaper(CAJA7);
      break;
    case 8:
      lcd_putWallpaper(CAJA8);
      break;
    case 9:
      lcd_putWallpaper(CAJA9);
      break;
    default:
      break;
  }
  INT_DISABLE;
  lcd_puts(146, 120, BLACK, "     ");
  INT_ENABLE;
  INT_DISABLE;
  lcd_puts(8, 120, BLACK, "Clientes en cola: ");
  INT_ENABLE;
  INT_DISABLE;
  lcd_putint(146, 120, BLACK, (int32)contadorClientes);
  INT_ENABLE;
}

/* Stops whatever plays and restores full volume */
void iis_pausa(void) {
  iis_init(IIS_DMA);
  uda1341ts_setvol(VOL_MAX);
}

/* The announcement once, then the tune from its start in a loop. The second
   iis_play waits for the announcement to end, so this returns only then. */
void reproduzcoCaja(uint8 num) {
  iis_pausa();
  switch (num) {
    case 0:
      iis_play(CAJA0_S, CAJA0_SIZE, FALSE);
      break;
    case 1:
      iis_play(CAJA1_S, CAJA1_SIZE, FALSE);
      break;
    case 2:
      iis_play(CAJA2_S, CAJA2_SIZE, FALSE);
      break;
    case 3:
      iis_play(CAJA3_S, CAJA3_SIZE, FALSE);
      break;
    case 4:
      iis_play(CAJA4_S, CAJA4_SIZE, FALSE);
      break;
    case 5:
      iis_play(CAJA5_S, CAJA5_SIZE, FALSE);
      break;
    case 6:
      iis_play(CAJA6_S, CAJA6_SIZE, FALSE);
      break;
    case 7:
      iis_play(CAJA7_S, CAJA7_SIZE, FALSE);
      break;
    case 8:
      iis_play(CAJA8_S, CAJA8_SIZE, FALSE);
      break;
    case 9:
      iis_play(CAJA9_S, CAJA9_SIZE, FALSE);
      break;
    default:
      break;
  }
  iis_play(BLANCANAVIDAD, BLANCA_SIZE, TRUE);
}

}  // extern "C"
