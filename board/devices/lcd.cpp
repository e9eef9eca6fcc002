/*
 * Turns writes to the LCD registers into frame timing and, at frame boundaries, decodes the frame
 * buffer into a panel of grey levels. write() starts and stops the timing, next_event() names the
 * next boundary, and advance() counts the boundaries passed and calls show_frame(). That method
 * compares the registers, the tracked stores and the saved line bytes with the last decode to skip
 * work, then tells the listeners. Boundaries are computed from epoch_ and a frame number instead
 * of by adding periods, so rounding does not build up. New timing goes through rebase(), which
 * renews period_, step_, epoch_ and done_ together.
 */
#include "devices/lcd.h"
#include "core/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vb {
namespace {

using namespace lcd_reg;

// Writable bits of each register; the rest read as zero (LCDCON1's LINECNT is
// computed on read).
constexpr std::uint32_t kLcdcon1Mask = 0x003FFFFF;
// These widths match the fields decoded further down: LCDSADDR1 holds 21 address bits, 6 bank bits
// and 2 mode bits, 29 in total; LCDSADDR2 ends at bit 29, the byte-swap flag; LCDSADDR3 holds 9 +
// 11 bits.
constexpr std::uint32_t kSaddr1Mask = 0x1FFFFFFF;
constexpr std::uint32_t kSaddr2Mask = 0x3FFFFFFF;
constexpr std::uint32_t kSaddr3Mask = 0x000FFFFF;
constexpr std::uint32_t kBluelutMask = 0x0000FFFF;
constexpr std::uint32_t kLcdcon3Mask = 0x1;
constexpr std::uint32_t kDithmodeMask = 0x0007FFFF;
// DP1_2, DP4_7, DP3_5, DP2_3, DP5_7, DP3_4, DP4_5, DP6_7: widths and reset values.
constexpr std::array<std::uint32_t, 8> kDpMask = {0xFFFF,     0x0FFFFFFF, 0xFFFFF, 0xFFF,
                                                  0x0FFFFFFF, 0xFFFF,     0xFFFFF, 0x0FFFFFFF};
constexpr std::array<std::uint32_t, 8> kDpReset = {0xA5A5,    0xBA5DA65, 0xA5A5F, 0xD6B,
                                                   0xEB7B5ED, 0x7DBE,    0x7EBDF, 0x7FDFBFE};

// bits must stay below 32, since shifting 1u by 32 is undefined.
std::uint32_t field(std::uint32_t v, int lo, int bits) { return (v >> lo) & ((1u << bits) - 1); }

std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut off, as vsnprintf stops at the buffer's end.
std::string strf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Expands one frame-buffer byte into its pixels, first pixel in bits 7.., for
// PPB pixels per byte.
using Expansion = std::array<std::array<std::uint8_t, 8>, 256>;

// With swap set, byte i is taken from i ^ 1, so src must hold whole half-words even if the pixels
// end in the first byte. Example: 4 pixels at 8 per byte give whole = 0 and rest = 4, and the
// swapped read uses src[1].
template <int PPB>
void decode_line(const std::uint8_t* src, int pixels, bool swap, const Expansion& exp,
                 std::uint8_t* out) {
  const int whole = pixels / PPB;
  const int flip = swap ? 1 : 0;
  for (int i = 0; i < whole; ++i) std::memcpy(out + i * PPB, exp[src[i ^ flip]].data(), PPB);
  if (const int rest = pixels - whole * PPB; rest > 0)
    std::memcpy(out + whole * PPB, exp[src[whole ^ flip]].data(), rest);
}

}  // namespace

// With bswp false, pixels 0 and 1 come from byte 1 and pixels 2 and 3 from byte 0. The bounds
// check follows the swap, so it tests the byte really read; skipped pixels keep the 0 (white) the
// image starts with.
PanelImage decode_grey16(std::span<const std::uint8_t> buffer, bool bswp) {
  PanelImage img{};
  for (int y = 0; y < kPanelHeight; ++y) {
    for (int x = 0; x < kPanelWidth; ++x) {
      std::size_t index = std::size_t(y) * (kPanelWidth / 2) + x / 2;
      if (!bswp) index ^= 1;
      if (index >= buffer.size()) continue;
      const std::uint8_t b = buffer[index];
      img[y * kPanelWidth + x] = (x % 2 == 0) ? b >> 4 : b & 0xF;
    }
  }
  return img;
}

LcdController::LcdController(Env& env) : Device(env) { reset(); }

// Listeners, watched_ and the tracked address range survive a reset. blank() notifies the
// listeners if a frame was showing. The old epoch_ and period_ may stay because they are not used
// until write() sets ENVID and calls rebase().
void LcdController::reset() {
  lcdcon1_ = lcdcon2_ = lcdcon3_ = 0;
  saddr1_ = saddr2_ = saddr3_ = 0;
  redlut_ = greenlut_ = bluelut_ = 0;
  dp_ = kDpReset;
  dithmode_ = 0;
  running_ = gated_ = false;
  done_ = 0;
  blank();
  frames_ = 0;
  stale_ = true;
  lines_valid_ = false;
  decoded_ = 0;
  checked_valid_ = false;
  ram_warned_ = false;
}

// Line time per the data sheet, in MCLK cycles: HOZVAL + 1 VCLKs of 2 x CLKVAL
// MCLKs each, plus the VLINE pulse (WLH), the VLINE-to-VCLK delay (WDLY) and
// LINEBLANK x 8.
std::uint64_t LcdController::cycles_per_frame() const {
  // WLH and WDLY add at least 4 cycles each, so even all-zero registers give 8 cycles a line. The
  // result is therefore never zero and can serve as a divisor.
  const std::uint64_t clkval = field(lcdcon1_, 12, 10);
  const std::uint64_t wdly = 4 * (field(lcdcon1_, 8, 2) + 1);
  const std::uint64_t wlh = 4 * (field(lcdcon1_, 10, 2) + 1);
  const std::uint64_t hozval = field(lcdcon2_, 10, 11);
  const std::uint64_t lineval = field(lcdcon2_, 0, 10);
  const std::uint64_t lineblank = field(lcdcon2_, 21, 11);
  const std::uint64_t line = 2 * clkval * (hozval + 1) + wlh + wdly + 8 * lineblank;
  return line * (lineval + 1);
}

double LcdController::register_frame_rate() const {
  return double(env_.mclk_hz()) / double(cycles_per_frame());
}

// Clamped periods compare equal whatever registers led to them, so a change from one too-slow
// setting to another does not restart the frame. An MCLK of 0 also lands on the lower bound, which
// keeps den from being zero. Unclamped periods are compared by num and den, not as a reduced
// ratio.
LcdController::Period LcdController::period() const {
  const Wide cpf = cycles_per_frame();
  const std::uint32_t mclk = env_.mclk_hz();
  if (mclk < cpf * kMinFrameRate) return {kPsPerSecond, kMinFrameRate};
  if (mclk > cpf * kMaxFrameRate) return {kPsPerSecond, kMaxFrameRate};
  return {cpf * kPsPerSecond, mclk};
}

// Works from the registers and MCLK as they are now, which can differ from period_, the timing in
// force since the last rebase().
Time LcdController::frame_period() const {
  const Period p = period();
  return Time(p.num / p.den);
}

// The 64-bit path needs a whole-picosecond period and a product that fits, which the division
// checks without overflowing. Otherwise the product is formed in 128 bits and rounded down once,
// so the error stays below one picosecond for any i.
Time LcdController::boundary(std::uint64_t i) const {
  if (step_ && i <= ~std::uint64_t(0) / step_) return epoch_ + i * step_;
  return epoch_ + Time(i * period_.num / period_.den);
}

// Number of frame boundaries i >= 1 with boundary(i) <= t.
std::uint64_t LcdController::boundaries_until(Time t) const {
  // The epoch itself is boundary 0 and is not counted. This test also keeps the unsigned
  // difference below from wrapping.
  if (t <= epoch_) return 0;
  const Wide d = t - epoch_;
  // With whole picoseconds a frame, boundaries i * step_ <= d.
  if (step_) return std::uint64_t(d) / step_;
  // Inverts the rounding down in boundary(): floor(i * num / den) <= d holds when i * num <= (d +
  // 1) * den - 1. With num = 10 and den = 3 the boundaries are 3, 6 and 10; d = 5 gives 17 / 10 =
  // 1 and d = 6 gives 20 / 10 = 2.
  return std::uint64_t(((d + 1) * period_.den - 1) / period_.num);
}

// Makes t the start of a new frame; whatever had elapsed of the old one is lost. period_ has to be
// set before set_step(), which derives step_ from it. Callers outside advance() follow up with
// reschedule(), because next_event() moves.
void LcdController::rebase(Time t) {
  mclk_ = env_.mclk_hz();
  period_ = period();
  set_step();
  epoch_ = t;
  done_ = 0;
}

// step_ = 0 sends boundary() and boundaries_until() to the 128-bit path. That happens when the
// period has a fraction of a picosecond, does not fit 64 bits, or has a zero denominator.
void LcdController::set_step() {
  const Wide q = period_.den ? period_.num / period_.den : 0;
  step_ = period_.den && period_.num % period_.den == 0 && q <= ~std::uint64_t(0) ? std::uint64_t(q)
                                                                                  : 0;
}

// A gated controller still reports boundaries, as that is how advance() gets to notice the clock's
// return.
Time LcdController::next_event() const { return running_ ? boundary(done_ + 1) : kNever; }

void LcdController::advance(Time t) {
  if (!running_) return;
  if (!env_.clock_on(kClkLcd)) {
    // Stopped: keep polling at the frame instants to see the clock return.
    if (!gated_) {
      gated_ = true;
      blank();
    }
    // Boundaries passed without a clock move done_ on but not frames_, so the next event lies
    // ahead of t and no frame is counted.
    done_ = boundaries_until(t);
    return;
  }
  if (gated_) {
    // The clock came back: a frame starts now.
    gated_ = false;
    rebase(t);
    return;
  }
  // If several boundaries passed in one call, each counts in frames_, but the buffer is decoded
  // once, as it is now.
  if (const std::uint64_t n = boundaries_until(t); n > done_) {
    frames_ += n - done_;
    done_ = n;
    show_frame();
  }
  // Checked after the counting, so frames up to t are counted with the old timing. When both
  // clocks clamp to the same period, mclk_ alone is updated and the frame under way continues.
  if (env_.mclk_hz() != mclk_) {
    if (period() != period_)
      rebase(t);
    else
      mclk_ = env_.mclk_hz();
  }
}

std::uint32_t LcdController::line_count() const {
  if (!running_ || gated_ || !env_.clock_on(kClkLcd)) return 0;
  const std::uint32_t lineval = field(lcdcon2_, 0, 10);
  const Time start = boundary(done_), end = boundary(done_ + 1);
  const Time now = std::max(env_.now(), start);
  const std::uint64_t line = std::uint64_t(Wide(now - start) * (lineval + 1) / (end - start));
  return lineval - std::uint32_t(std::min<std::uint64_t>(line, lineval));
}

std::uint32_t LcdController::line_count_synced() const {
  if (!running_ || !env_.clock_on(kClkLcd)) return 0;
  const std::uint32_t lineval = field(lcdcon2_, 0, 10);
  // advance() starts a frame now when the clock came back or the period changed.
  if (gated_ || (env_.mclk_hz() != mclk_ && period() != period_)) return lineval;
  // Looks past boundaries advance() has not counted yet, without storing the result, so a peek
  // changes nothing.
  const std::uint64_t n = std::max(done_, boundaries_until(env_.now()));
  const Time start = boundary(n), end = boundary(n + 1);
  const Time now = std::max(env_.now(), start);
  const std::uint64_t line = std::uint64_t(Wide(now - start) * (lineval + 1) / (end - start));
  return lineval - std::uint32_t(std::min<std::uint64_t>(line, lineval));
}

bool LcdController::word(std::uint32_t base, std::uint32_t linecnt, std::uint32_t& v) const {
  switch (base) {
    case LCDCON1:
      // The stored LCDCON1 has bits 22 and up clear, and the 10-bit line count fits exactly there.
      v = lcdcon1_ | linecnt << 22;
      break;
    case LCDCON2:
      v = lcdcon2_;
      break;
    case LCDSADDR1:
      v = saddr1_;
      break;
    case LCDSADDR2:
      v = saddr2_;
      break;
    case LCDSADDR3:
      v = saddr3_;
      break;
    case REDLUT:
      v = redlut_;
      break;
    case GREENLUT:
      v = greenlut_;
      break;
    case BLUELUT:
      v = bluelut_;
      break;
    case LCDCON3:
      v = lcdcon3_;
      break;
    case DITHMODE:
      v = dithmode_;
      break;
    default:
      if (base < DP1_2 || base > DP6_7) return false;
      // DP registers lie one word apart, so offset 0x28 is entry (0x28 - 0x20) / 4 = 2.
      v = dp_[(base - DP1_2) / 4];
  }
  return true;
}

bool LcdController::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  std::uint32_t v;
  const std::uint32_t base = offset & ~3u;
  if (!word(base, base == LCDCON1 ? line_count() : 0, v)) return false;
  // Narrow accesses see their byte lanes of the word register.
  const unsigned shift = (offset & 3) * 8;
  // The full word is a separate case because the mask would need a shift by 32. A byte read at
  // offset 2 yields bits 16..23.
  value = size >= 4 ? v : (v >> shift) & ((1u << (size * 8)) - 1);
  return true;
}

// Accepts word-aligned offsets only.
bool LcdController::peek(std::uint32_t offset, std::uint32_t& value) const {
  if (offset % 4) return false;
  return word(offset, offset == LCDCON1 ? line_count_synced() : 0, value);
}

bool LcdController::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t base = offset & ~3u;
  std::uint32_t* reg;
  std::uint32_t mask;
  switch (base) {
    case LCDCON1:
      reg = &lcdcon1_, mask = kLcdcon1Mask;
      break;
    case LCDCON2:
      reg = &lcdcon2_, mask = ~0u;
      break;
    case LCDSADDR1:
      reg = &saddr1_, mask = kSaddr1Mask;
      break;
    case LCDSADDR2:
      reg = &saddr2_, mask = kSaddr2Mask;
      break;
    case LCDSADDR3:
      reg = &saddr3_, mask = kSaddr3Mask;
      break;
    case REDLUT:
      reg = &redlut_, mask = ~0u;
      break;
    case GREENLUT:
      reg = &greenlut_, mask = ~0u;
      break;
    case BLUELUT:
      reg = &bluelut_, mask = kBluelutMask;
      break;
    case LCDCON3:
      reg = &lcdcon3_, mask = kLcdcon3Mask;
      break;
    case DITHMODE:
      reg = &dithmode_, mask = kDithmodeMask;
      break;
    default:
      if (base < DP1_2 || base > DP6_7) return false;
      reg = &dp_[(base - DP1_2) / 4];
      mask = kDpMask[(base - DP1_2) / 4];
  }
  // A narrow write keeps the other bytes of the register: a byte at offset 1 has lanes 0xFF00 and
  // is shifted up by 8. The merge comes before the mask, so read-only bits are dropped at any
  // width.
  if (size < 4) {
    const unsigned shift = (offset & 3) * 8;
    const std::uint32_t lanes = ((1u << (size * 8)) - 1) << shift;
    value = (*reg & ~lanes) | ((value << shift) & lanes);
  }
  *reg = value & mask;

  // Only these two registers affect timing. Changes to the addresses or BLUELUT are found by
  // show_frame() when it compares its configuration at the next frame.
  if (base != LCDCON1 && base != LCDCON2) return true;
  const bool envid = lcdcon1_ & 1;
  // Switching on shows nothing yet; the first picture comes at the end of the first period.
  // rebase() precedes reschedule() so that the new event time is already in place.
  if (envid && !running_) {
    running_ = true;
    gated_ = false;
    rebase(env_.now());
    env_.reschedule();
  } else if (!envid && running_) {
    running_ = gated_ = false;
    blank();
    env_.reschedule();
  } else if (running_ && !gated_ && period() != period_) {
    // New timing: the frame under way is dropped and one starts now.
    rebase(env_.now());
    env_.reschedule();
  }
  return true;
}

void LcdController::check_config() {
  // ENVID is left out of the key, so switching the display off and on does not repeat the
  // warnings.
  const std::array<std::uint32_t, 6> key = {lcdcon1_ & ~1u, lcdcon2_, saddr1_,
                                            saddr2_,        saddr3_,  env_.mclk_hz()};
  if (checked_valid_ && key == checked_) return;
  checked_ = key;
  checked_valid_ = true;
  ram_warned_ = false;

  const std::uint32_t dismode = field(lcdcon1_, 5, 2);
  const std::uint32_t hozval = field(lcdcon2_, 10, 11), lineval = field(lcdcon2_, 0, 10);
  const std::uint32_t mode = field(saddr1_, 27, 2);
  const std::uint32_t pagewidth = field(saddr3_, 0, 9), offsize = field(saddr3_, 9, 11);
  const std::uint32_t width = 4 * (hozval + 1), height = lineval + 1;
  if (dismode != 1)
    env_.warn(
        strf("LCD: DISMODE %u is not 4-bit single scan, which the panel is wired for; "
             "shown as 4-bit single scan",
             dismode));
  if (width != kPanelWidth || height != kPanelHeight)
    env_.warn(
        strf("LCD: HOZVAL %u and LINEVAL %u describe a %ux%u display; the panel is "
             "320x240 (clipped, the rest white)",
             hozval, lineval, width, height));
  if (mode == 3) {
    env_.warn("LCD: MODESEL 11 (colour) on the monochrome panel; nothing shown");
    return;
  }
  // Modes 0, 1 and 2 mean 1, 2 and 4 bits per pixel. At 4 bits, a PAGEWIDTH of 80 half-words holds
  // 80 * 16 / 4 = 320 pixels.
  const std::uint32_t bpp = 1u << mode;
  if (pagewidth * 16 / bpp != width)
    env_.warn(
        strf("LCD: PAGEWIDTH %u half-words holds %u pixels at %u bits per pixel; the "
             "display line is %u pixels",
             pagewidth, pagewidth * 16 / bpp, bpp, width));
  // Addresses here count half-words and wrap at 21 bits. 80 half-words over 240 lines put the
  // expected end 0x4B00 above LCDBASEU.
  const std::uint32_t lower =
      (field(saddr1_, 0, 21) + (pagewidth + offsize) * (lineval + 1)) & 0x1FFFFF;
  if (field(saddr2_, 0, 21) != lower)
    env_.warn(
        strf("LCD: LCDBASEL 0x%06x is not LCDBASEU + (PAGEWIDTH + OFFSIZE) x "
             "(LINEVAL + 1) = 0x%06x",
             field(saddr2_, 0, 21), lower));
  const double rate = register_frame_rate();
  if (rate < kMinFrameRate || rate > kMaxFrameRate)
    env_.warn(strf("LCD: the registers give %.2f frames per second; shown at %u", rate,
                   rate < kMinFrameRate ? kMinFrameRate : kMaxFrameRate));
}

void LcdController::set_watched(bool watched) {
  if (watched == watched_) return;
  watched_ = watched;
  // Frames that passed unwatched were not compared with the buffer, so the next look must not rely
  // on the earlier decode.
  stale_ = true;
  // A new viewer sees the buffer now rather than from the next frame on.
  if (watched && showing_ && running_ && !gated_) show_frame();
}

void LcdController::show_frame() {
  if (!watched_) return;
  check_config();
  const std::array<std::uint32_t, 6> cfg{lcdcon1_, lcdcon2_, saddr1_, saddr2_, saddr3_, bluelut_};
  // The frame shown last, from the same lines: looked at again only when
  // something was stored into them.
  const bool same = showing_ && !stale_ && cfg == shown_cfg_ && shown_lo_ < shown_hi_;
  // Cheapest way out: the same registers and no store into the lines' bytes mean the panel is
  // still right.
  if (same && !env_.written_since(shown_lo_, shown_hi_)) return;
  const std::uint32_t mode = field(saddr1_, 27, 2);
  if (mode == 3) {
    blank();
    return;
  }
  const int bpp = 1 << mode, ppb = 8 / bpp;
  const bool invert = lcdcon1_ & 2;  // INVVD

  const std::uint32_t hozval = field(lcdcon2_, 10, 11), lineval = field(lcdcon2_, 0, 10);
  const int cols = std::min<int>(4 * (hozval + 1), kPanelWidth);
  const int rows = std::min<int>(lineval + 1, kPanelHeight);
  const std::uint32_t pagewidth = field(saddr3_, 0, 9), offsize = field(saddr3_, 9, 11);
  const std::uint32_t bank = field(saddr1_, 21, 6), baseu = field(saddr1_, 0, 21);
  const bool bswp = saddr2_ & (1u << 29);
  // A line narrower than the panel leaves the rest white: PAGEWIDTH 40 at 4 bits per pixel holds
  // 160 pixels.
  const int pixels = std::min<int>(cols, pagewidth * ppb * 2);
  const std::uint32_t fetch = ((pixels + ppb - 1) / ppb + 1) & ~1u;  // whole half-words
  // The DMA address counter covers address bits 21..1; the bank stays fixed.
  auto line_addr = [&](int y) {
    // A line running past the end of the 4 MB bank starts again at the bank's beginning, so line
    // addresses need not rise with y.
    const std::uint32_t hw = std::uint32_t(baseu + std::uint64_t(y) * (pagewidth + offsize));
    return (bank << 22) | ((hw << 1) & 0x3FFFFF);
  };

  // Decoded again only when something it shows may have changed: the
  // registers, or a store into the pages the lines are fetched from.
  std::uint32_t lo = ~0u, hi = 0;
  // Because of that wrap, each line is examined instead of just the first and last. With nothing
  // to fetch, lo stays above hi, which marks an empty range.
  for (int y = 0; y < rows && pixels > 0; ++y) {
    lo = std::min(lo, line_addr(y));
    hi = std::max<std::uint64_t>(hi, std::uint64_t(line_addr(y)) + fetch);
  }
  // The tracked range only grows. Growing it marks the panel stale, so the decision below does not
  // depend on written_since() for pages tracked just now.
  if (lo < hi && (lo < tracked_lo_ || hi > tracked_hi_)) {
    env_.track_writes(lo, hi);
    tracked_lo_ = std::min(tracked_lo_ ? tracked_lo_ : lo, lo);
    tracked_hi_ = std::max(tracked_hi_, hi);
    stale_ = true;
  }
  if (!same) {
    const bool written = lo >= hi || env_.written_since(lo, hi);
    if (!written && !stale_ && showing_ && cfg == shown_cfg_) return;
  }
  // Lines fetched from the same bytes as at the last decode, with the same
  // registers, show what they showed: only the others are decoded again.
  const bool reuse = lines_valid_ && cfg == shown_cfg_;
  // reuse has to be settled before this line, while shown_cfg_ still describes the previous
  // decode.
  shown_cfg_ = cfg;
  shown_lo_ = lo;
  shown_hi_ = hi;
  stale_ = false;
  ++decoded_;

  Expansion exp;
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < ppb; ++k) {
      // The first pixel sits in the highest bits. At 2 bits per pixel, byte 0x1B holds 0, 1, 2, 3;
      // value 1 then selects bits 4..7 of BLUELUT. One-bit pixels become 0 or 15, and 4-bit ones
      // are the level itself.
      const unsigned v = (b >> (8 - bpp * (k + 1))) & ((1u << bpp) - 1);
      unsigned level = mode == 2 ? v : mode == 1 ? (bluelut_ >> (4 * v)) & 0xF : v * 15;
      exp[b][k] = std::uint8_t(invert ? 15 - level : level);
    }
  }

  // Clearing first leaves clipped areas and lines without RAM white. lines_ is sized for this
  // configuration, fetch bytes per row.
  if (!reuse) {
    panel_.fill(0);
    lines_.assign(pixels > 0 ? std::size_t(rows) * fetch : 0, 0);
  }
  for (int y = 0; y < rows && pixels > 0; ++y) {
    const std::uint32_t addr = line_addr(y);
    const std::uint8_t* src = env_.peek(addr, fetch);
    if (!src) {
      // Given once per configuration, since check_config() clears the flag when its key changes.
      if (!ram_warned_)
        env_.warn(strf("LCD: frame buffer line %d at 0x%08x is not in RAM; shown white", y, addr));
      ram_warned_ = true;
      continue;
    }
    std::uint8_t* line = lines_.data() + std::size_t(y) * fetch;
    // lines_ holds raw bytes, so this comparison is valid only while the registers that give them
    // meaning are unchanged, which reuse ensures.
    if (reuse && std::memcmp(line, src, fetch) == 0) continue;
    std::memcpy(line, src, fetch);
    std::uint8_t* out = panel_.data() + y * kPanelWidth;
    switch (ppb) {
      case 2:
        decode_line<2>(src, pixels, !bswp, exp, out);
        break;
      case 4:
        decode_line<4>(src, pixels, !bswp, exp, out);
        break;
      default:
        decode_line<8>(src, pixels, !bswp, exp, out);
        break;
    }
  }
  // Both flags are set before notify(), so a listener that asks showing() sees the new state.
  showing_ = true;
  lines_valid_ = true;
  notify();
}

// The decode is invalidated even if nothing is showing, but listeners hear of it only when a
// picture disappears, so repeated calls notify once.
void LcdController::blank() {
  stale_ = true;
  lines_valid_ = false;
  if (!showing_) return;
  panel_.fill(0);
  showing_ = false;
  notify();
}

void LcdController::notify() {
  // A listener must not call on_frame() from here: growing the vector would invalidate this loop's
  // iterators.
  for (auto& l : listeners_) l(*this);
}

// The frame buffer's write tracking stays this board's own: the panel is
// decoded again from the buffer at the next frame.
void LcdController::state(StateIo& io) {
  io.tag("lcd");
  io(lcdcon1_);
  io(lcdcon2_);
  io(lcdcon3_);
  io(saddr1_);
  io(saddr2_);
  io(saddr3_);
  io(redlut_);
  io(greenlut_);
  io(bluelut_);
  io(dp_);
  io(dithmode_);
  io(running_);
  io(gated_);
  io(epoch_);
  io(done_);
  // The 128-bit values travel as two 64-bit halves, low half first. Putting them together again
  // changes nothing when saving.
  for (Wide* w : {&period_.num, &period_.den}) {
    std::uint64_t lo = std::uint64_t(*w), hi = std::uint64_t(*w >> 64);
    io(lo);
    io(hi);
    *w = (Wide(hi) << 64) | lo;
  }
  io.check(period_.num != 0 && period_.den != 0, "a frame period of zero");
  // step_ is not stored but derived, so it must follow the loading of period_.
  set_step();
  io(mclk_);
  io(panel_);
  io(showing_);
  io(shown_cfg_);
  io(decoded_);
  io(frames_);
  io(checked_);
  io(checked_valid_);
  io(ram_warned_);
  // lines_ and the shown address range are not in the snapshot, so a restored panel cannot be
  // matched against them.
  if (io.loading()) {
    stale_ = true;
    lines_valid_ = false;
  }
}

}  // namespace vb
