// LCD controller of the S3C44B0X and the board's 320x240 monochrome STN panel
// it drives in 4-bit single scan.
//
// The controller fetches the frame buffer from RAM by its own DMA once per
// frame. The model does the same at each frame instant: it decodes the whole
// buffer into panel(), the picture a viewer of the panel would see (grey levels
// 0 white .. 15 black, the dithering of intermediate levels taken as done).
//
// Frame time per the data sheet, in MCLK cycles:
//   (2 x CLKVAL x (HOZVAL + 1) + WLH + WDLY + 8 x LINEBLANK) x (LINEVAL + 1).
// The firmware's CLKVAL 28, HOZVAL 79, LINEVAL 239, WLH = WDLY = 4 clocks and
// LINEBLANK 0 give 4488 x 240 = 1077120 cycles, at 64 MHz exactly 16.83 ms:
// 59.42 frames per second, inside the range the model keeps unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/device.h"
#include "devices/registers.h"
#include "media/png.h"

namespace vb {

// Offsets from the block's base, as the manual names them.
namespace lcd_reg {
// clang-format off
#define VB_LCD_REGS(R) \
  R(LCDCON1, 0x00) \
  R(LCDCON2, 0x04) \
  R(LCDSADDR1, 0x08) \
  R(LCDSADDR2, 0x0C) \
  R(LCDSADDR3, 0x10) \
  R(REDLUT, 0x14) \
  R(GREENLUT, 0x18) \
  R(BLUELUT, 0x1C) \
  R(DP1_2, 0x20) \
  R(DP4_7, 0x24) \
  R(DP3_5, 0x28) \
  R(DP2_3, 0x2C) \
  R(DP5_7, 0x30) \
  R(DP3_4, 0x34) \
  R(DP4_5, 0x38) \
  R(DP6_7, 0x3C) \
  R(LCDCON3, 0x40) \
  R(DITHMODE, 0x44)
// clang-format on
VB_REGISTERS(VB_LCD_REGS)
}  // namespace lcd_reg

constexpr int kPanelWidth = 320;
constexpr int kPanelHeight = 240;
constexpr int kPanelPixels = kPanelWidth * kPanelHeight;
using PanelImage = std::array<std::uint8_t, kPanelPixels>;

// Straightforward per-pixel decode of a 16-grey frame buffer laid out as the
// firmware draws it (160 bytes per row, high nibble = even x). With bswp false
// the two bytes of each half-word are taken in swapped order. Pixels beyond
// the end of `buffer` are white.
PanelImage decode_grey16(std::span<const std::uint8_t> buffer, bool bswp);

class LcdController : public Device, public RegisterPeek {
 public:
  static constexpr std::uint32_t kBase = 0x01F00000;
  // The data sheet's frame rate is used when it falls in this range; outside
  // it the nearest bound is used (a slower rate would only delay the viewer,
  // a faster one costs decodes nobody sees).
  static constexpr std::uint32_t kMinFrameRate = 50;
  static constexpr std::uint32_t kMaxFrameRate = 80;

  explicit LcdController(Env& env);
  const char* name() const override { return "lcd"; }
  void reset() override;
  void state(StateIo& io) override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void advance(Time t) override;
  Time next_event() const override;
  // What a read would give at the present instant (LINECNT where the frame
  // is now), the model left as it is.
  bool peek(std::uint32_t offset, std::uint32_t& value) const override;

  // The panel as shown by the latest frame; all white while nothing is shown.
  const PanelImage& panel() const { return panel_; }
  // Whether the panel holds a frame: false while ENVID is clear, the LCD
  // clock is gated off, the controller is in colour mode, or before the first
  // frame after switching on.
  bool showing() const { return showing_; }
  // Frames the controller has sent since reset (while ENVID is set and the
  // clock runs).
  std::uint64_t frames() const { return frames_; }
  // Frame rate the current registers and MCLK give, before rounding into
  // kMinFrameRate..kMaxFrameRate.
  double register_frame_rate() const;
  // Frame period the current registers and MCLK give after that rounding, in
  // picoseconds (rounded down; frame instants themselves do not drift).
  Time frame_period() const;

  // Called after every frame that changed the panel, and when the panel goes
  // blank.
  using Listener = std::function<void(const LcdController&)>;
  void on_frame(Listener l) { listeners_.push_back(std::move(l)); }

  // Whether anyone looks at the panel (on by default). While nobody does,
  // frames keep their instants and everything the firmware sees stays the
  // same, but none is decoded; looking again decodes the buffer at once.
  // Either way a frame is decoded only when the registers or the frame
  // buffer's pages changed since the last one.
  void set_watched(bool watched);
  bool watched() const { return watched_; }
  // Frames decoded since reset (for benchmarks and tests).
  std::uint64_t decoded() const { return decoded_; }

  bool save_png(const std::string& path, std::string* error, int scale = 1) const {
    return save_grey_png(path, panel_.data(), kPanelWidth, kPanelHeight, scale, error);
  }

 private:
  // Frame i ends at epoch_ + floor(i * num / den) picoseconds.
  __extension__ typedef unsigned __int128 Wide;  // products of time and clock counts
  struct Period {
    Wide num;
    Wide den;
    bool operator==(const Period&) const = default;
  };
  std::uint64_t cycles_per_frame() const;
  Period period() const;
  Time boundary(std::uint64_t i) const;
  std::uint64_t boundaries_until(Time t) const;
  void rebase(Time t);
  void show_frame();
  void blank();
  void notify();
  void check_config();
  std::uint32_t line_count() const;
  // line_count() as advance(now) would leave it, computed without it.
  std::uint32_t line_count_synced() const;
  // The word register at `base`, with `linecnt` in LCDCON1.
  bool word(std::uint32_t base, std::uint32_t linecnt, std::uint32_t& v) const;

  std::uint32_t lcdcon1_ = 0, lcdcon2_ = 0, lcdcon3_ = 0;
  std::uint32_t saddr1_ = 0, saddr2_ = 0, saddr3_ = 0;
  std::uint32_t redlut_ = 0, greenlut_ = 0, bluelut_ = 0;
  std::array<std::uint32_t, 8> dp_{};  // DP1_2 .. DP6_7 in register order
  std::uint32_t dithmode_ = 0;

  bool running_ = false;  // ENVID set
  bool gated_ = false;    // running but the LCD clock was seen off
  Time epoch_ = 0;
  std::uint64_t done_ = 0;  // frame boundaries passed since epoch_
  Period period_{1, 1};
  std::uint64_t step_ = 1;  // period_ in whole picoseconds, else 0
  void set_step();
  std::uint32_t mclk_ = 0;  // MCLK period_ was computed with

  PanelImage panel_{};
  bool showing_ = false;
  bool watched_ = true;
  bool stale_ = true;  // the panel may not show the buffer and registers as they are
  std::array<std::uint32_t, 6> shown_cfg_{};   // registers of the decoded frame
  std::uint32_t shown_lo_ = 0, shown_hi_ = 0;  // the bytes its lines were fetched from
  std::vector<std::uint8_t> lines_;            // and what they held
  bool lines_valid_ = false;                   // the panel shows lines_ with shown_cfg_
  std::uint32_t tracked_lo_ = 0, tracked_hi_ = 0;
  std::uint64_t decoded_ = 0;
  std::uint64_t frames_ = 0;
  std::vector<Listener> listeners_;

  // Configuration the last warnings were given for, so each is given once.
  std::array<std::uint32_t, 6> checked_{};
  bool checked_valid_ = false;
  bool ram_warned_ = false;
};

}  // namespace vb
