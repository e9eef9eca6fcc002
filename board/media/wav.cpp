/*
 * Writes the header and samples of 16-bit PCM WAV files and finds or decodes the samples in
 * existing ones, handling integers byte by byte so the host's byte order does not matter. Both
 * readers check the RIFF/WAVE tags, then walk the chunks from byte 12 and need the fmt chunk ahead
 * of the data. decode_wav16 copies the samples out as stereo, while wav_samples only reports where
 * they lie.
 */
#include "media/wav.h"

#include <algorithm>
#include <cstring>

namespace vb {
namespace {

void wav_put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void wav_put32(std::uint8_t* p, std::uint32_t v) {
  // wav_put16 stores just the low 16 bits, so v can go in whole.
  wav_put16(p, v);
  wav_put16(p + 2, v >> 16);
}
std::uint32_t wav_get16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t wav_get32(const std::uint8_t* p) { return wav_get16(p) | wav_get16(p + 2) << 16; }
// Does not check `o`: the caller makes sure that four bytes are there.
std::uint32_t wav_le32(const std::vector<std::uint8_t>& f, std::size_t o) {
  return wav_get32(f.data() + o);
}
std::uint16_t wav_le16(const std::vector<std::uint8_t>& f, std::size_t o) {
  return std::uint16_t(wav_get16(f.data() + o));
}

}  // namespace

void wav_header(std::uint8_t* h, std::uint32_t rate, std::uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  wav_put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  wav_put32(h + 16, 16);
  wav_put16(h + 20, 1);  // PCM
  wav_put16(h + 22, 2);  // stereo
  wav_put32(h + 24, rate);
  // A frame is 2 channels of 2 bytes, so 31250 Hz makes 125000 bytes per second.
  wav_put32(h + 28, rate * 4);
  wav_put16(h + 32, 4);
  wav_put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  wav_put32(h + 40, data_bytes);
}

void wav_pcm16(std::uint8_t* out, const std::int16_t* samples, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) wav_put16(out + 2 * k, std::uint16_t(samples[k]));
}

std::string decode_wav16(const std::vector<std::uint8_t>& f, std::vector<std::int16_t>& lr,
                         unsigned& rate) {
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) || std::memcmp(f.data() + 8, "WAVE", 4))
    return "not a WAV file (no RIFF/WAVE header)";
  unsigned channels = 0;
  rate = 0;
  bool have_fmt = false;
  const std::uint8_t* data = nullptr;
  std::size_t data_len = 0;
  // The condition guarantees a full chunk header, so f.size() - body below cannot go under zero.
  for (std::size_t pos = 12; pos + 8 <= f.size();) {
    const std::uint8_t* c = f.data() + pos;
    std::size_t len = wav_get32(c + 4);
    std::size_t body = pos + 8;
    std::size_t avail = std::min(len, f.size() - body);
    if (!std::memcmp(c, "fmt ", 4)) {
      if (avail < 16) return "fmt chunk too short";
      unsigned tag = wav_get16(c + 8), bits = wav_get16(c + 22);
      channels = wav_get16(c + 10);
      rate = wav_get32(c + 12);
      // The sub-format starts 24 bytes into the chunk body, hence the 26 bytes needed to read its
      // tag.
      if (tag == 0xFFFE && avail >= 26) tag = wav_get16(c + 32);  // extensible: sub-format
      if (tag != 1 || bits != 16)
        return "not 16-bit PCM (format " + std::to_string(tag) + ", " + std::to_string(bits) +
               " bits); convert it, e.g. sox IN.wav -b 16 -e signed-integer OUT.wav";
      if (channels != 1 && channels != 2)
        return std::to_string(channels) + " channels; only mono or stereo is supported";
      if (rate == 0) return "sample rate 0";
      have_fmt = true;
    } else if (!std::memcmp(c, "data", 4)) {
      data = f.data() + body;
      data_len = avail;  // a truncated file gives what it has
      break;
    }
    // A chunk longer than the whole file has nothing after it to find.
    if (len > f.size()) break;
    // Chunks are padded to even length: a 5-byte body at 20 puts the next chunk at 26.
    pos = body + len + (len & 1);
  }
  if (!have_fmt) return "no fmt chunk before the data";
  if (!data) return "no data chunk";
  // An incomplete last frame is dropped: 10 bytes of stereo give 2 frames.
  std::size_t in_frames = data_len / (2 * channels);
  lr.assign(2 * in_frames, 0);
  for (std::size_t i = 0; i < in_frames; ++i) {
    const std::uint8_t* p = data + i * 2 * channels;
    lr[2 * i] = std::int16_t(wav_get16(p));
    // For mono the offset is 0, so the same sample is read again for the right channel.
    lr[2 * i + 1] = std::int16_t(wav_get16(p + 2 * (channels - 1)));
  }
  return {};
}

std::string wav_samples(const std::vector<std::uint8_t>& f, std::size_t& offset,
                        std::size_t& length) {
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) || std::memcmp(f.data() + 8, "WAVE", 4))
    return "not a RIFF/WAVE file";
  bool fmt_ok = false, have_fmt = false;
  for (std::size_t p = 12; p + 8 <= f.size();) {
    std::uint32_t sz = wav_le32(f, p + 4);
    std::size_t body = p + 8;
    if (!std::memcmp(f.data() + p, "fmt ", 4)) {
      if (sz < 16 || body + 16 > f.size()) return "truncated fmt chunk";
      have_fmt = true;
      std::uint16_t format = wav_le16(f, body), ch = wav_le16(f, body + 2),
                    bits = wav_le16(f, body + 14);
      std::uint32_t rate = wav_le32(f, body + 4);
      fmt_ok = format == 1 && ch == 2 && bits == 16 && rate == 31250;
      if (!fmt_ok)
        return "WAV is " + std::to_string(ch) + " channel(s), " + std::to_string(bits) + " bits, " +
               std::to_string(rate) +
               " Hz; the board plays 16-bit PCM stereo at 31250 Hz (convert it with sox)";
    } else if (!std::memcmp(f.data() + p, "data", 4)) {
      if (!have_fmt) return "data chunk before the fmt chunk";
      // Set only on success. After a header from wav_header the offset is 44; the length is cut to
      // what the file holds but not rounded to whole frames.
      offset = body;
      length = std::min<std::size_t>(sz, f.size() - body);
      return {};
    }
    p = body + sz + (sz & 1);
  }
  return "no data chunk";
}

}  // namespace vb
