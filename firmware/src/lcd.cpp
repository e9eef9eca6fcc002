/*
 * LCD controller of the S3C44B0X driving the board's 320x240 panel in 16 grey
 * levels (4 bits per pixel, 4-bit single scan), with the frame buffer, the
 * drawing primitives, the text routines and the BMP wallpaper copy.
 *
 * Every drawing routine clips to the screen before it touches lcd_buffer, so
 * nothing is ever written outside the buffer: pixels off the screen are
 * dropped one by one, and colours keep only their low 4 bits.
 */

#include "lcd.h"

#include "power.h"
#include "s3c44b0x.h"

extern "C" {
/* 8x16 bitmap font, 16 bytes per character code (font8x16.cpp) */
extern const uint8 font[];
}

/* File-local state carries __asm__ labels so that its plain names stay in the
   symbol table, where the debugger and the board tests look them up. */

/* Row-major, 160 bytes per row; even x in the high nibble. The controller
   reaches it through a 6-bit bank and 21-bit offsets, so it lives in a section
   of its own that the link map keeps inside one 4 MB region. */
static uint8 lcd_buffer[LCD_BUFFER_SIZE] __asm__("lcd_buffer")
    __attribute__((section(".lcdbuffer"), aligned(4), used));

/* Mirror of the video-enable bit */
static uint8 state __asm__("state") __attribute__((used)) = OFF;

#define LCD_ROW_BYTES (LCD_WIDTH / 2)

/* The module's pixel rule, for coordinates known to be on the screen */
#define LCD_PUTPIXEL(x, y, c)                                                         \
  (lcd_buffer[(x) / 2 + (y)*LCD_ROW_BYTES] =                                          \
       (uint8)((lcd_buffer[(x) / 2 + (y)*LCD_ROW_BYTES] & ~(0xF0 >> ((x) % 2) * 4)) | \
               (((c)&0xF) << (1 - (x) % 2) * 4)))

/* Coordinates in 32-bit signed arithmetic, so that no 16-bit wrap brings an
   off-screen pixel back onto the screen */
static inline void put_pixel(int32 x, int32 y, uint8 c) {
  if (x < 0 || y < 0 || x >= LCD_WIDTH || y >= LCD_HEIGHT) return;
  LCD_PUTPIXEL((uint32)x, (uint32)y, c);
}

static inline int32 clamp_low(int32 v) { return v < 0 ? 0 : v; }
static inline int32 clamp_high(int32 v, int32 limit) { return v > limit ? limit : v; }

/* One-pixel horizontal run from xl to xr inclusive, clipped */
static void hrun(int32 xl, int32 xr, int32 y, uint8 c) {
  if (y < 0 || y >= LCD_HEIGHT) return;
  xl = clamp_low(xl);
  xr = clamp_high(xr, LCD_WIDTH - 1);
  for (int32 x = xl; x <= xr; x++) LCD_PUTPIXEL((uint32)x, (uint32)y, c);
}

/* One-pixel vertical run from yu to yd inclusive, clipped */
static void vrun(int32 yu, int32 yd, int32 x, uint8 c) {
  if (x < 0 || x >= LCD_WIDTH) return;
  yu = clamp_low(yu);
  yd = clamp_high(yd, LCD_HEIGHT - 1);
  for (int32 y = yu; y <= yd; y++) LCD_PUTPIXEL((uint32)x, (uint32)y, c);
}

extern "C" {

void lcd_init(void) {
  power_on(LCD);

  PCOND = 0xaaaa; /* PD0..PD3 VD0..VD3, PD4 VCLK, PD5 VLINE, PD6 VM, PD7 VFRAME */
  PUPD = 0xff;

  DITHMODE = 0x12210;
  DP1_2 = 0xa5a5;
  DP4_7 = 0xba5da65;
  DP3_5 = 0xa5a5f;
  DP2_3 = 0xd6b;
  DP5_7 = 0xeb7b5ed;
  DP3_4 = 0x7dbe;
  DP4_5 = 0x7ebdf;
  DP6_7 = 0x7fdfbfe;

  REDLUT = 0;
  GREENLUT = 0;
  BLUELUT = 0;

  LCDCON2 = 0x13cef; /* 240 lines, 80 VCLK per line, no line blank */
  LCDCON3 = 0;

  const uint32 base = (uint32)lcd_buffer;
  LCDSADDR1 = 0x10000000 | (base >> 1); /* 16 grey levels, bank and LCDBASEU */
  LCDSADDR2 = 0x20000000 | (((base + LCD_BUFFER_SIZE) & 0x003FFFFF) >> 1); /* BSWP, LCDBASEL */
  LCDSADDR3 = 0x50; /* 160 bytes per row, no virtual screen */

  LCDCON1 = 0x1c020; /* 4-bit single scan, CLKVAL 28, video still off */

  lcd_off();
}

void lcd_on(void) {
  LCDCON1 |= 0x1;
  state = ON;
}

void lcd_off(void) {
  LCDCON1 &= ~0x1u;
  state = OFF;
}

uint8 lcd_status(void) { return state; }

void lcd_clear(void) {
  for (uint32 i = 0; i < LCD_BUFFER_SIZE; i++) lcd_buffer[i] = 0;
}

void lcd_putpixel(uint16 x, uint16 y, uint8 c) { put_pixel(x, y, c); }

uint8 lcd_getpixel(uint16 x, uint16 y) {
  if (x >= LCD_WIDTH || y >= LCD_HEIGHT) return WHITE;
  const uint8 byte = lcd_buffer[x / 2 + y * LCD_ROW_BYTES];
  return (uint8)((byte >> ((x % 2) ? 0 : 4)) & 0xf);
}

void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width) {
  /* Rows y .. y + width - 1; rows past the bottom edge stay off the screen */
  const int32 last = clamp_high((int32)y + width - 1, LCD_HEIGHT - 1);
  for (int32 row = y; row <= last; row++) hrun(xleft, xright, row, color);
}

void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width) {
  const int32 last = clamp_high((int32)x + width - 1, LCD_WIDTH - 1);
  for (int32 col = x; col <= last; col++) vrun(yup, ydown, col, color);
}

void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color,
                  uint16 width) {
  /* Signed edges: moving an edge inwards past 0 must not wrap to the far side */
  int32 xl = xleft, xr = xright, yu = yup, yd = ydown;
  for (uint32 pass = 0; pass < width; pass++) {
    /* Once the edges have crossed, the box is filled; further passes would
       only walk the crossed edges outwards, beyond the given corners */
    if (pass > 0 && (xl > xr || yu > yd)) break;
    hrun(xl, xr, yu, color);
    hrun(xl, xr, yd, color);
    vrun(yu, yd, xl, color);
    vrun(yu, yd, xr, color);
    xl++;
    xr--;
    yu++;
    yd--;
  }
}

/* ---- Text ---------------------------------------------------------------- */

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch) {
  const uint8* glyph = font + (uint32)(uint8)ch * 16;
  for (int32 r = 0; r < 16; r++) {
    const uint8 bits = glyph[r];
    for (int32 k = 0; k < 8; k++)
      put_pixel((int32)x + k, (int32)y + r, (bits & (0x80 >> k)) ? color : WHITE);
  }
}

void lcd_puts(uint16 x, uint16 y, uint8 color, const char* s) {
  /* Cells past the right edge would draw nothing: stop there rather than let
     the 16-bit x wrap back to the left of the screen */
  for (uint32 cx = x; *s != '\0' && cx < LCD_WIDTH; s++, cx += 8)
    lcd_putchar((uint16)cx, y, color, *s);
}

void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch) {
  const uint8* glyph = font + (uint32)(uint8)ch * 16;
  for (int32 r = 0; r < 32; r++) {
    const uint8 bits = glyph[r / 2];
    for (int32 k = 0; k < 16; k++)
      put_pixel((int32)x + k, (int32)y + r, (bits & (0x80 >> (k / 2))) ? color : WHITE);
  }
}

void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char* s) {
  for (uint32 cx = x; *s != '\0' && cx < LCD_WIDTH; s++, cx += 16)
    lcd_putchar_x2((uint16)cx, y, color, *s);
}

}  // extern "C"

/* Decimal digits into the end of buf (12 places), negative values without
   negation so that the most negative number prints too; returns the first. */
static char* format_int(char* buf, int32 i) {
  char* p = buf + 11;
  *p = '\0';
  if (i >= 0) {
    do {
      *--p = (char)('0' + i % 10);
      i /= 10;
    } while (i != 0);
  } else {
    do {
      *--p = (char)('0' - i % 10);
      i /= 10;
    } while (i != 0);
    *--p = '-';
  }
  return p;
}

/* Lower-case hexadecimal digits into the end of buf (9 places) */
static char* format_hex(char* buf, uint32 i) {
  char* p = buf + 8;
  *p = '\0';
  do {
    const uint32 d = i & 0xf;
    *--p = (char)(d <= 9 ? '0' + d : 'a' + (d - 10));
    i >>= 4;
  } while (i != 0);
  return p;
}

extern "C" {

/* Each number routine formats into a buffer of its own call, so a handler that
   draws the clock cannot change digits that the main loop is drawing */

void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i) {
  char buf[12];
  lcd_puts(x, y, color, format_int(buf, i));
}

void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i) {
  char buf[9];
  lcd_puts(x, y, color, format_hex(buf, i));
}

void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i) {
  char buf[12];
  lcd_puts_x2(x, y, color, format_int(buf, i));
}

void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i) {
  char buf[9];
  lcd_puts_x2(x, y, color, format_hex(buf, i));
}

/* ---- Pictures ------------------------------------------------------------ */

/* 320x240, 4 bpp BMP image in memory: rows bottom-up, palette a grey ramp from
   black (index 0) to white (15). Complementing a byte turns both of its
   palette indices into grey levels; the nibble order already matches. */
void lcd_putWallpaper(uint8* bmp) {
  const uint32 headerSize = bmp[10] + bmp[11] * 256u + bmp[12] * 65536u + bmp[13] * 16777216u;
  const uint8* pixels = bmp + headerSize;
  for (uint32 ySrc = 0; ySrc < LCD_HEIGHT; ySrc++) {
    const uint32 yDst = LCD_HEIGHT - 1 - ySrc;
    const uint32 offsetDst = yDst * LCD_ROW_BYTES;
    const uint32 offsetSrc = ySrc * LCD_ROW_BYTES;
    for (uint32 x = 0; x < LCD_ROW_BYTES; x++)
      lcd_buffer[offsetDst + x] = (uint8)~pixels[offsetSrc + x];
  }
}

}  // extern "C"
