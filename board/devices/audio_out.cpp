/*
 * Passes played stereo frames to the listeners, to a capture buffer and to a WAV recording, and
 * feeds microphone samples the other way. The recording is a row of slots one kPeriod long,
 * counted from wav_start_: wav_frames_ gives the next free slot, and play() fills gaps with
 * silence and skips what lies before wav_from_. sync_, if set, runs before a capture or recording
 * is begun or taken out. The output stays under a temporary path until wav_finish() commits it.
 */
#include "devices/audio_out.h"
#include "core/snapshot.h"
#include "media/wav.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vb {
namespace {

// The RIFF size fields are 32 bits.
constexpr std::uint64_t kWavMaxData = 0xFFFFFFFFull - 36;

std::string sys_error() { return std::strerror(errno); }

}  // namespace

AudioOut::AudioOut(Env& env) : env_(env) {}

// Ends a running recording without calling sync_ or padding it to the present, unlike stop_wav();
// an error has nowhere to go.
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
  // Frames from before the recording started are not part of it, nor are
  // those played again after a step back.
  std::size_t skip = 0;
  if (start < wav_from_) {
    if (period == 0) return;
    // Rounded up: with wav_from_ 250 past start and a period of 100, (250 + 99) / 100 = 3 frames
    // are skipped and the one at 300 is kept.
    skip = std::size_t(std::min<Time>((wav_from_ - start + period - 1) / period, frames));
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

// This is the live buffer: a later play() may append and move it, and capture_mark() empties it.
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
  std::uint8_t h[kWavHeaderBytes];
  wav_header(h, kRate, 0);
  // A header for 0 bytes holds the place; wav_finish() writes the real size over it.
  if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
    error = "cannot write '" + wav_file_.temp_path() + "': " + sys_error();
    wav_file_.discard();
    return false;
  }
  wav_ = f;
  wav_path_ = path;
  wav_start_ = wav_from_ = env_.now();
  wav_frames_ = 0;
  wav_full_ = false;
  return true;
}

void AudioOut::restored(Time t) {
  if (!wav_) return;
  // The slots before `t`: their frames are what plays before `t` again.
  std::uint64_t keep = t > wav_start_ ? (t - wav_start_ + kPeriod - 1) / kPeriod : 0;
  // A time 2.5 periods after wav_start_ keeps 3 slots. If the file can't be cut, wav_frames_ stays
  // and wav_from_ below makes play() skip the frames already in it.
  if (keep < wav_frames_ && wav_file_.truncate(kWavHeaderBytes + keep * 4)) {
    wav_frames_ = keep;
    wav_full_ = false;
  }
  wav_from_ = wav_start_ + wav_frames_ * kPeriod;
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
    wav_pcm16(buf, lr + i, n);
    // The result is not looked at here; a failed write leaves the stream's error flag set for the
    // ferror() in wav_finish().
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
    // Ends a long gap at the size limit, where wav_put() writes nothing more.
    if (wav_full_) return;
    frames -= n;
  }
}

bool AudioOut::wav_finish(std::string& error) {
  std::FILE* f = wav_;
  // Cleared first, so the recording is over whether or not the steps below succeed.
  wav_ = nullptr;
  std::uint8_t h[kWavHeaderBytes];
  wav_header(h, kRate, std::uint32_t(wav_frames_ * 4));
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
  // The shortened file is already committed: false here reports the cut, not a lost file.
  if (wav_full_) {
    error = "the recording reached the 4 GB limit of a WAV file and was cut there";
    return false;
  }
  return true;
}

void AudioOut::set_microphone(std::vector<std::int16_t> lr) {
  mic_ = std::move(lr);
  // Drops an odd last sample, so the buffer holds whole left and right pairs.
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
  std::vector<std::int16_t> src;
  unsigned rate = 0;
  why = decode_wav16(f, src, rate);
  if (!why.empty()) {
    error = "microphone file '" + path + "': " + why;
    return false;
  }
  std::size_t in_frames = src.size() / 2;
  if (rate == kRate || in_frames == 0) {
    set_microphone(std::move(src));
    return true;
  }
  // Linear interpolation onto the 31250 Hz grid, in integers.
  std::size_t out_frames = std::size_t(std::uint64_t(in_frames) * kRate / rate);
  std::vector<std::int16_t> out(2 * out_frames);
  for (std::size_t j = 0; j < out_frames; ++j) {
    // Position j * rate / kRate in the source: at 16000 Hz, j = 1 gives i = 0 and frac = 16000, so
    // a step from 0 to 100 yields 51.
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
  // The position is saved without the samples, so it is cut to the length of those now loaded.
  mic_pos_ = std::size_t(std::min<std::uint64_t>(pos, mic_.size() / 2));
}

}  // namespace vb
