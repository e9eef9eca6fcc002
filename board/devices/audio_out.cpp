#include "devices/audio_out.h"
#include "core/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vb {
namespace {

constexpr std::uint64_t kWavHeader = 44;
// The RIFF size fields are 32 bits.
constexpr std::uint64_t kWavMaxData = 0xFFFFFFFFull - 36;

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
std::uint32_t get16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t get32(const std::uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

void wav_header(std::uint8_t* h, std::uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, 2);  // stereo
  put32(h + 24, AudioOut::kRate);
  put32(h + 28, AudioOut::kRate * 4);
  put16(h + 32, 4);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

std::string sys_error() { return std::strerror(errno); }

}  // namespace

AudioOut::AudioOut(Env& env) : env_(env) {}

AudioOut::~AudioOut() {
  if (wav_) {
    std::string ignored;
    wav_finish(ignored);
  }
}

void AudioOut::play(Time start, Time period, const std::int16_t* lr, std::size_t frames) {
  if (frames == 0) return;
  for (auto& l : listeners_) l(start, lr, frames);
  if (capturing_) capture_.insert(capture_.end(), lr, lr + 2 * frames);
  if (!wav_) return;
  // Frames from before the recording started are not part of it.
  std::size_t skip = 0;
  if (start < wav_start_) {
    if (period == 0) return;
    skip = std::size_t(std::min<Time>((wav_start_ - start + period - 1) / period, frames));
  }
  if (skip == frames) return;
  Time first = start + skip * period;
  Time expected = wav_start_ + wav_frames_ * kPeriod;
  if (first > expected) wav_silence((first - expected) / kPeriod);
  wav_put(lr + 2 * skip, frames - skip);
}

void AudioOut::capture_mark() {
  if (sync_) sync_();
  capture_.clear();
  capturing_ = true;
}

const std::vector<std::int16_t>& AudioOut::captured() {
  if (sync_) sync_();
  return capture_;
}

bool AudioOut::start_wav(const std::string& path, std::string& error) {
  if (wav_) {
    error = "already saving audio to '" + wav_path_ + "'; stop that recording first";
    return false;
  }
  if (path.empty()) {
    error = "no file name given for the audio recording";
    return false;
  }
  if (sync_) sync_();
  if (!wav_file_.open(path, error)) return false;
  std::FILE* f = wav_file_.stream();
  std::uint8_t h[kWavHeader];
  wav_header(h, 0);
  if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
    error = "cannot write '" + wav_file_.temp_path() + "': " + sys_error();
    wav_file_.discard();
    return false;
  }
  wav_ = f;
  wav_path_ = path;
  wav_start_ = env_.now();
  wav_frames_ = 0;
  wav_full_ = false;
  return true;
}

bool AudioOut::stop_wav(std::string& error) {
  if (!wav_) {
    error = "no audio recording is running";
    return false;
  }
  if (sync_) sync_();
  // Whatever did not play up to now was silence.
  Time expected = wav_start_ + wav_frames_ * kPeriod;
  Time now = env_.now();
  if (now > expected) wav_silence((now - expected) / kPeriod);
  return wav_finish(error);
}

void AudioOut::wav_put(const std::int16_t* lr, std::size_t frames) {
  std::uint64_t room = (kWavMaxData - wav_frames_ * 4) / 4;
  if (frames > room) {
    frames = std::size_t(room);
    wav_full_ = true;
  }
  std::uint8_t buf[4096];
  std::size_t samples = 2 * frames;
  for (std::size_t i = 0; i < samples;) {
    std::size_t n = std::min(samples - i, sizeof buf / 2);
    for (std::size_t k = 0; k < n; ++k) put16(buf + 2 * k, std::uint16_t(lr[i + k]));
    std::fwrite(buf, 2, n, wav_);
    i += n;
  }
  wav_frames_ += frames;
}

void AudioOut::wav_silence(std::uint64_t frames) {
  static const std::int16_t zeros[1024] = {};
  while (frames) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(frames, 512));
    wav_put(zeros, n);
    if (wav_full_) return;
    frames -= n;
  }
}

bool AudioOut::wav_finish(std::string& error) {
  std::FILE* f = wav_;
  wav_ = nullptr;
  std::uint8_t h[kWavHeader];
  wav_header(h, std::uint32_t(wav_frames_ * 4));
  bool ok = std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, f) == sizeof h &&
            std::fflush(f) == 0 && !std::ferror(f);
  if (!ok) {
    error =
        "cannot write '" + wav_file_.temp_path() + "': " + sys_error() + "; the recording is lost";
    wav_file_.discard();
    return false;
  }
  if (!wav_file_.commit(error)) {
    error += " (the recording is lost)";
    return false;
  }
  if (wav_full_) {
    error = "the recording reached the 4 GB limit of a WAV file and was cut there";
    return false;
  }
  return true;
}

void AudioOut::set_microphone(std::vector<std::int16_t> lr) {
  mic_ = std::move(lr);
  mic_.resize(mic_.size() & ~std::size_t(1));
  mic_pos_ = 0;
}

void AudioOut::microphone(std::int16_t* lr, std::size_t frames) {
  std::size_t avail = mic_.size() / 2 > mic_pos_ ? mic_.size() / 2 - mic_pos_ : 0;
  std::size_t n = std::min(frames, avail);
  std::copy_n(mic_.begin() + 2 * mic_pos_, 2 * n, lr);
  std::fill(lr + 2 * n, lr + 2 * frames, 0);
  mic_pos_ += n;
}

bool AudioOut::set_microphone_wav(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> f;
  std::string why;
  if (!read_file(path, kMaxSoundFile, f, why)) {
    error = "cannot open microphone file '" + path + "': " + why;
    return false;
  }
  auto bad = [&](const std::string& why) {
    error = "microphone file '" + path + "': " + why;
    return false;
  };
  if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) || std::memcmp(f.data() + 8, "WAVE", 4))
    return bad("not a WAV file (no RIFF/WAVE header)");
  unsigned channels = 0, rate = 0;
  bool have_fmt = false;
  const std::uint8_t* data = nullptr;
  std::size_t data_len = 0;
  for (std::size_t pos = 12; pos + 8 <= f.size();) {
    const std::uint8_t* c = f.data() + pos;
    std::size_t len = get32(c + 4);
    std::size_t body = pos + 8;
    std::size_t avail = std::min(len, f.size() - body);
    if (!std::memcmp(c, "fmt ", 4)) {
      if (avail < 16) return bad("fmt chunk too short");
      unsigned tag = get16(c + 8), bits = get16(c + 22);
      channels = get16(c + 10);
      rate = get32(c + 12);
      if (tag == 0xFFFE && avail >= 26) tag = get16(c + 32);  // extensible: sub-format
      if (tag != 1 || bits != 16)
        return bad("not 16-bit PCM (format " + std::to_string(tag) + ", " + std::to_string(bits) +
                   " bits); convert it, e.g. sox IN.wav -b 16 -e signed-integer OUT.wav");
      if (channels != 1 && channels != 2)
        return bad(std::to_string(channels) + " channels; only mono or stereo is supported");
      if (rate == 0) return bad("sample rate 0");
      have_fmt = true;
    } else if (!std::memcmp(c, "data", 4)) {
      data = f.data() + body;
      data_len = avail;  // a truncated file gives what it has
      break;
    }
    if (len > f.size()) break;
    pos = body + len + (len & 1);
  }
  if (!have_fmt) return bad("no fmt chunk before the data");
  if (!data) return bad("no data chunk");
  std::size_t in_frames = data_len / (2 * channels);
  std::vector<std::int16_t> src(2 * in_frames);
  for (std::size_t i = 0; i < in_frames; ++i) {
    const std::uint8_t* p = data + i * 2 * channels;
    src[2 * i] = std::int16_t(get16(p));
    src[2 * i + 1] = std::int16_t(get16(p + 2 * (channels - 1)));
  }
  if (rate == kRate || in_frames == 0) {
    set_microphone(std::move(src));
    return true;
  }
  // Linear interpolation onto the 31250 Hz grid, in integers.
  std::size_t out_frames = std::size_t(std::uint64_t(in_frames) * kRate / rate);
  std::vector<std::int16_t> out(2 * out_frames);
  for (std::size_t j = 0; j < out_frames; ++j) {
    std::uint64_t num = std::uint64_t(j) * rate;
    std::size_t i = std::size_t(num / kRate);
    std::int64_t frac = std::int64_t(num % kRate);
    std::size_t i2 = std::min(i + 1, in_frames - 1);
    for (int ch = 0; ch < 2; ++ch) {
      std::int64_t a = src[2 * i + ch], b = src[2 * i2 + ch];
      std::int64_t d = (b - a) * frac;
      // Round to nearest, symmetric for negative steps.
      std::int64_t q = d >= 0 ? (d + kRate / 2) / kRate : -((-d + kRate / 2) / kRate);
      out[2 * j + ch] = std::int16_t(a + q);
    }
  }
  set_microphone(std::move(out));
  return true;
}

void AudioOut::state(StateIo& io) {
  std::uint64_t pos = mic_pos_;
  io(pos);
  mic_pos_ = std::size_t(std::min<std::uint64_t>(pos, mic_.size() / 2));
}

}  // namespace vb
