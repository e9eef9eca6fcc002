/*
 * IIS interface to the codec: 16-bit stereo frames at 31,250 frames per second
 * (mclk 64 MHz / 8 = 8 MHz codec clock = 256 fs), moved by BDMA0 in the
 * background or pushed and pulled by the CPU.
 */

#include "iis.h"

#include "dma.h"
#include "power.h"
#include "s3c44b0x.h"

/* One DMA transfer counts at most 2^20 - 1 bytes (BDICNT0 bits 19..0) */
#define BDMA_MAX_COUNT 0xFFFFFu

/* The data tag of a WAV image is looked for only this far into it */
#define WAV_SCAN_LIMIT 4096u

/* File-local state carries __asm__ labels so that its plain names stay in the
   symbol table, where the debugger and the board tests look them up. */

/* 1 while a DMA transfer runs; cleared by the end-of-transfer handler and
   waited on by iis_play/iis_rec, so every test reads memory */
static volatile uint8 flag __asm__("flag") __attribute__((used));
/* Mode of the last iis_init; 0 before the first */
static uint8 iomode __asm__("iomode") __attribute__((used));

extern "C" {

/* BDMA0 terminal count: the one-shot transfer is over */
static void isr_bdma0(void) __attribute__((interrupt("IRQ"), used));
static void isr_bdma0(void) {
  IISCON &= ~0x1u; /* interface stops; prescaler and DMA enables stay */
  flag = 0;
  I_ISPC = BIT_BDMA0;
}

void iis_init(uint8 mode) {
  power_on(IIS);

  PCONC |= 0xFF;                         /* PC0..PC3: IISLRCK, IISDO, IISDI, IISCLK */
  PUPC = (PUPC & ~0xFu) | 0xB;           /* pull-up only on IISDI */
  PCONE = (PCONE & ~0x30000u) | 0x20000; /* PE8: CODECLK */
  PUPE |= 0x100;

  IISPSR = 0x77; /* both prescalers divide mclk by 8 */
  IISMOD = 0x09; /* master, IIS format, 16 bits/channel, 256 fs, 32 fs bit clock */

  if (mode == IIS_DMA) {
    IISFCON = 0;
    IISCON = 0; /* stops whatever is playing */
    bdma0_init();
    bdma0_open(isr_bdma0);
    flag = 0;
  } else if (mode == IIS_POLLING) {
    IISMOD |= 0xC0;  /* transmit and receive */
    IISFCON = 0x300; /* both FIFOs, CPU access */
    IISCON = 0x03;   /* prescaler on, interface started */
  }
  iomode = mode;
}

void iis_play(int16* buffer, uint32 length, uint8 loop) {
  if (iomode == IIS_DMA) {
    /* A one-shot count beyond 20 bits would spill into the control bits of
       BDICNT0 (interrupt mode, reload): refuse it. A looping transfer keeps
       its length OR-ed in as it is, the reload bit being set anyway. */
    if (!loop && length > BDMA_MAX_COUNT) return;
    while (flag != 0) {
    }
    BDISRC0 = (uint32)buffer | 0x50000000; /* half-words, address increments */
    BDIDES0 = 0x71D18010;                  /* to IISFIF, fixed address */
    BDCON0 = 0;
    BDICNT0 = length | (loop ? 0x44300000u : 0x44D00000u);
    IISMOD = (IISMOD & ~0xC0u) | 0x80; /* transmit only */
    IISFCON = 0xA00;                   /* transmit FIFO served by DMA */
    IISCON = 0x23;                     /* transmit DMA request, prescaler, start */
    flag = 1;
  } else if (iomode == IIS_POLLING) {
    for (uint32 i = 0; i < length / 2; i += 2) iis_putSample(buffer[i], buffer[i + 1]);
  }
}

void iis_rec(int16* buffer, uint32 length) {
  if (iomode == IIS_DMA) {
    while (flag != 0) {
    }
    BDISRC0 = 0x71D18010;                  /* from IISFIF, fixed address */
    BDIDES0 = (uint32)buffer | 0x90000000; /* to memory, address increments */
    BDCON0 = 0;
    BDICNT0 = length | 0x44D00000u;
    IISMOD = (IISMOD & ~0xC0u) | 0x40; /* receive only */
    IISFCON = 0x500;
    IISCON = 0x13;
    flag = 1;
  } else if (iomode == IIS_POLLING) {
    for (uint32 i = 0; i < length / 2; i += 2) iis_getSample(&buffer[i], &buffer[i + 1]);
  }
}

void iis_pause(void) {
  IISCON &= ~0x1u;
  flag = 0;
}

void iis_continue(void) {
  IISCON |= 0x1;
  flag = 1;
}

uint8 iis_status(void) { return flag; }

void iis_putSample(int16 ch0, int16 ch1) {
  while (((IISFCON >> 4) & 0xF) > 6) { /* room for a whole frame */
  }
  IISFIF = (uint16)ch0;
  IISFIF = (uint16)ch1;
}

void iis_getSample(int16* ch0, int16* ch1) {
  while ((IISFCON & 0xF) <= 1) { /* a whole frame */
  }
  *ch0 = (int16)IISFIF;
  *ch1 = (int16)IISFIF;
}

void iis_playwawFile(uint8* fileAddr) {
  /* The tag must lie wholly within the first WAV_SCAN_LIMIT bytes; an image
     without one plays nothing */
  for (uint32 i = 0; i + 4 <= WAV_SCAN_LIMIT; i++) {
    const uint8* p = fileAddr + i;
    if (p[0] == 'd' && p[1] == 'a' && p[2] == 't' && p[3] == 'a') {
      const uint32 count = p[4] + p[5] * 256u + p[6] * 65536u + p[7] * 16777216u;
      iis_play((int16*)(p + 8), count, 0);
      return;
    }
  }
}

}  // extern "C"
