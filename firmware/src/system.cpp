/* System start-up, handler table, start-up report, fatal-error exit and memory helpers. */
#include "system.h"

#include "s3c44b0x.h"
#include "s3cev40.h"
#include "uart.h"

/* Image symbols of the link map: the information is the symbol's address */
extern "C" {
extern const uint8 _code_start[];
extern const uint8 _code_end[];
extern const uint8 _data_start[];
extern const uint8 _data_end[];
extern const uint8 _image_end[];
extern const uint8 _code_size[];
extern const uint8 _data_size[];
extern const uint8 _total_size[];
}

/* Pictures are preloaded from here on: the heap must not reach them */
#define HEAP_LIMIT 0x0c210000U

/* Keeps the clock variables' stores in their place among the register writes */
#define ORDERED() __asm__ volatile("" ::: "memory")

#define STR_(x) #x
#define STR(x) STR_(x)

/*
 * The initialised data of the image: these four words, in this order, in a
 * section of their own that the link map puts first in .data. The asm labels
 * keep the plain names on the file-local symbols (C++ would mangle them).
 */
#define SYS_DATA __attribute__((section(".data.sys"), used, no_reorder))
static uint32 clk_normal __asm__("clk_normal") SYS_DATA = CLKIN;
static uint32 clk_slow __asm__("clk_slow") SYS_DATA = CLKIN;
extern "C" {
uint32 mclk SYS_DATA = CLKIN;
}
static void* heap_base __asm__("heap_base") SYS_DATA = (void*)_image_end;

/*
 * Steps that only sys_init and the dummies call. They are global and never
 * inlined so that their names stay in the symbol table, where the board tests
 * and the debugger call and break on them: port_init, install_dummy_isr,
 * show_sys_info, fatalerror.
 */
extern "C" {
void port_init(void) __attribute__((used, noinline));
void install_dummy_isr(void) __attribute__((used, noinline));
void show_sys_info(void) __attribute__((used, noinline));
void fatalerror(const char* msg) __attribute__((used, noinline, noreturn));
}

extern "C" void sys_init(void) {
  WTCON = 0x0;
  INTMSK = 0xFFFFFFFF;

  /* Fpllo = (56 + 8) * 8 MHz / ((2 + 2) * 2^1) = 64 MHz */
  LOCKTIME = 0xFFF;
  PLLCON = 0x38021;
  ORDERED();
  clk_normal = 64000000;
  ORDERED();
  CLKSLOW = 0x8;
  ORDERED();
  clk_slow = 500000;
  ORDERED();
  CLKCON = 0x7FF8;
  ORDERED();
  mclk = clk_normal;
  ORDERED();

  SBUSCON = 0x8000001B;
  SYSCFG = 0x0;

  I_PMST = 0x1F1B;
  I_PSLV = 0x1B1B1B1B;
  INTMOD = 0x0;
  install_dummy_isr();
  EXTINTPND = 0xFFFFFFFF;
  I_ISPC = 0xFFFFFFFF;
  INTCON = 0x1;

  SET_OPMODE(SVCMODE);
  SET_IRQFLAG(0);
  SET_FIQFLAG(1);

  port_init();
  uart0_init();
  show_sys_info();
}

extern "C" void port_init(void) {
  /* First pass: a uniform state; every data register high before its control register */
  PDATA = 0xFFFFFFFF;
  PCONA = 0xFE;
  PDATB = 0xFFFFFFFF;
  PCONB = 0x14F;
  PDATC = 0xFFFFFFFF;
  PCONC = 0x55555555;
  PUPC = 0xFFFFFFFF;
  PDATD = 0xFFFFFFFF;
  PCOND = 0x5555;
  PUPD = 0xFFFFFFFF;
  PDATE = 0xFFFFFFFF;
  PCONE = 0x15555;
  PUPE = 0xFFFFFFFF;
  PDATF = 0xFFFFFFFF;
  PCONF = 0x2555;
  PUPF = 0xFFFFFFFF;
  PDATG = 0xFFFFFFFF;
  PCONG = 0x5555;
  PUPG = 0xFFFFFFFF;
  SPUCR = 0x7;
  EXTINT = 0x22222222;

  /* Second pass: the board's configuration */
  PDATA = 0xFFFFFFFF;
  PCONA = 0xFE;
  PDATB = 0xFFFFFFFF;
  PCONB = 0x14F;
  PDATC = 0xFFFFFFFF;
  PCONC = 0x5FF555FF;
  PUPC = 0x94FB;
  PDATD = 0xFFFFFFFF;
  PCOND = 0xAAAA;
  PUPD = 0xFF;
  PDATE = 0xFFFFFFFF;
  PCONE = 0x255A9;
  PUPE = 0x1FB;
  PDATF = 0xFFFFFFFF;
  PCONF = 0x251A;
  PUPF = 0x74;
  PDATG = 0xFFFFFFFF;
  PCONG = 0xF5FF;
  PUPG = 0x30;
  SPUCR = 0x7;
  EXTINT = 0x22000220;
}

#define ISR_ADDR(f) ((uint32)(f))

extern "C" void install_dummy_isr(void) {
  pISR_SWI = ISR_ADDR(isr_SWI_dummy);
  pISR_UNDEF = ISR_ADDR(isr_UNDEF_dummy);
  pISR_IRQ = ISR_ADDR(isr_IRQ_dummy);
  pISR_FIQ = ISR_ADDR(isr_FIQ_dummy);
  pISR_PABORT = ISR_ADDR(isr_PABORT_dummy);
  pISR_DABORT = ISR_ADDR(isr_DABORT_dummy);
  pISR_ADC = ISR_ADDR(isr_ADC_dummy);
  pISR_RTC = ISR_ADDR(isr_RTC_dummy);
  pISR_UTXD1 = ISR_ADDR(isr_UTXD1_dummy);
  pISR_UTXD0 = ISR_ADDR(isr_UTXD0_dummy);
  pISR_SIO = ISR_ADDR(isr_SIO_dummy);
  pISR_IIC = ISR_ADDR(isr_IIC_dummy);
  pISR_URXD1 = ISR_ADDR(isr_URXD1_dummy);
  pISR_URXD0 = ISR_ADDR(isr_URXD0_dummy);
  pISR_TIMER5 = ISR_ADDR(isr_TIMER5_dummy);
  pISR_TIMER4 = ISR_ADDR(isr_TIMER4_dummy);
  pISR_TIMER3 = ISR_ADDR(isr_TIMER3_dummy);
  pISR_TIMER2 = ISR_ADDR(isr_TIMER2_dummy);
  pISR_TIMER1 = ISR_ADDR(isr_TIMER1_dummy);
  pISR_TIMER0 = ISR_ADDR(isr_TIMER0_dummy);
  pISR_UERR01 = ISR_ADDR(isr_UERR01_dummy);
  pISR_WDT = ISR_ADDR(isr_WDT_dummy);
  pISR_BDMA1 = ISR_ADDR(isr_BDMA1_dummy);
  pISR_BDMA0 = ISR_ADDR(isr_BDMA0_dummy);
  pISR_ZDMA1 = ISR_ADDR(isr_ZDMA1_dummy);
  pISR_ZDMA0 = ISR_ADDR(isr_ZDMA0_dummy);
  pISR_TICK = ISR_ADDR(isr_TICK_dummy);
  pISR_PB = ISR_ADDR(isr_PB_dummy);
  pISR_ETHERNET = ISR_ADDR(isr_ETHERNET_dummy);
  pISR_TS = ISR_ADDR(isr_TS_dummy);
  pISR_KEYPAD = ISR_ADDR(isr_KEYPAD_dummy);
  pISR_USB = ISR_ADDR(isr_USB_dummy);
}

extern "C" void show_sys_info(void) {
  const uint32 total = (uint32)_total_size;
  const uint32 code = (uint32)_code_size;
  const uint32 data = (uint32)_data_size;

  uart0_puts("*******************************************\n");
  uart0_puts("\nVelkor Firmware 0.01");
  uart0_puts("\nDirector de colas de caja para Embest S3CEV40\n");
  uart0_puts("\nCompilado: ");
  uart0_puts(__DATE__);
  uart0_puts(" (");
  uart0_puts(__TIME__);
  uart0_puts(")");
  uart0_puts("\n- Compilador ......... GNU arm-none-eabi-g++ ");
  uart0_puts(STR(__GNUC__) "." STR(__GNUC_MINOR__) "." STR(__GNUC_PATCHLEVEL__));
  uart0_puts("\n- Plataforma ......... Embest S3CEV40");
  uart0_puts("\n- CPU ................ ");
  uart0_puts(CPU);
  uart0_puts(" (ARM7TDMI)");
  uart0_puts("\n- Memoria ROM ........ ");
  uart0_putint(ROM_SIZE / 1048576);
  uart0_puts(" MB");
  uart0_puts("\n- Memoria RAM ........ ");
  uart0_putint(RAM_SIZE / 1048576);
  uart0_puts(" MB");
  uart0_puts("\n- Memoria Cache ...... desactivada");
  uart0_puts("\n- Reloj .............. ");
  uart0_putint(mclk / 1000000);
  uart0_puts(" MHz\n");
  uart0_puts("\nMemoria total usada: ");
  uart0_putint(total >> 10);
  uart0_puts("KB (");
  uart0_putint(total);
  uart0_puts(" B, ");
  uart0_putint(total * 100 / RAM_SIZE);
  uart0_puts("%)");
  uart0_puts("\n- Programa ........... ");
  uart0_putint(code >> 10);
  uart0_puts("KB (");
  uart0_putint(code);
  uart0_puts(" B)");
  uart0_puts("\n    Dir. de inicio ... 0x");
  uart0_puthex((uint32)_code_start);
  uart0_puts("\n    Dir. de fin ...... 0x");
  uart0_puthex((uint32)_code_end - 1);
  uart0_puts("\n- Datos globales ..... ");
  uart0_putint(data >> 10);
  uart0_puts("KB (");
  uart0_putint(data);
  uart0_puts(" B)");
  uart0_puts("\n    Dir. de inicio ... 0x");
  uart0_puthex((uint32)_data_start);
  uart0_puts("\n    Dir. de fin ...... 0x");
  uart0_puthex((uint32)_data_end - 1);
  uart0_puts("\n*******************************************\n");
}

extern "C" void fatalerror(const char* msg) {
  uart0_puts("\n\n*** ERROR FATAL: ");
  uart0_puts(msg);

  PCONB = 0x14F;
  for (;;) {
    volatile uint32 i;
    SEGS = 0x70;
    PDATB = 0;
    for (i = 0; i < 100000; i = i + 1) {
    }
    SEGS = 0xFF;
    PDATB = 0x600;
    for (i = 0; i < 100000; i = i + 1) {
    }
  }
}

extern "C" void* getmem(uint32 nbytes) {
  uint32 p = (uint32)heap_base;
  p = (p & ~3U) + ((p & 3U) ? 4 : 0);
  if (p > HEAP_LIMIT || nbytes > HEAP_LIMIT - p) return NULL;
  heap_base = (void*)(p + nbytes);
  return (void*)p;
}

extern "C" void sleep(void) { CLKCON = CLKCON | 0x4; }

/*
 * Dummy handlers. The return sequence of the exception kind never runs:
 * fatalerror does not come back.
 */
#define DUMMY_ISR(name, kind)                                                 \
  extern "C" void __attribute__((interrupt(kind))) isr_##name##_dummy(void) { \
    fatalerror("ejecutando isr_" #name "_dummy");                             \
  }

DUMMY_ISR(SWI, "SWI")
DUMMY_ISR(UNDEF, "UNDEF")
DUMMY_ISR(IRQ, "IRQ")
DUMMY_ISR(FIQ, "IRQ")
DUMMY_ISR(PABORT, "IRQ")
DUMMY_ISR(DABORT, "IRQ")
DUMMY_ISR(ADC, "IRQ")
DUMMY_ISR(RTC, "IRQ")
DUMMY_ISR(UTXD1, "IRQ")
DUMMY_ISR(UTXD0, "IRQ")
DUMMY_ISR(SIO, "IRQ")
DUMMY_ISR(IIC, "IRQ")
DUMMY_ISR(URXD1, "IRQ")
DUMMY_ISR(URXD0, "IRQ")
DUMMY_ISR(TIMER5, "IRQ")
DUMMY_ISR(TIMER4, "IRQ")
DUMMY_ISR(TIMER3, "IRQ")
DUMMY_ISR(TIMER2, "IRQ")
DUMMY_ISR(TIMER1, "IRQ")
DUMMY_ISR(TIMER0, "IRQ")
DUMMY_ISR(UERR01, "IRQ")
DUMMY_ISR(WDT, "IRQ")
DUMMY_ISR(BDMA1, "IRQ")
DUMMY_ISR(BDMA0, "IRQ")
DUMMY_ISR(ZDMA1, "IRQ")
DUMMY_ISR(ZDMA0, "IRQ")
DUMMY_ISR(TICK, "IRQ")
DUMMY_ISR(PB, "IRQ")
DUMMY_ISR(ETHERNET, "IRQ")
DUMMY_ISR(TS, "IRQ")
DUMMY_ISR(KEYPAD, "IRQ")
DUMMY_ISR(USB, "IRQ")
