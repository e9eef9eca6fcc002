// The board's audio jacks: the line out (what the codec plays) and the
// microphone input (what the codec records).
//
// Line out: 16-bit stereo frames at the IIS frame rate, 31250 frames/s with
// the firmware's clock set-up. Each block the codec plays goes to
//  - the listeners, with the emulated instant of its first frame;
//  - the capture buffer, while capturing: the frames themselves, back to back
//    (a stopped interface adds nothing), for tests to compare bit for bit;
//  - the WAV file, while saving one: the sound over emulated time, so the
//    time the interface sends nothing is written as silence on a 32 us grid
//    from the instant start_wav() was called, up to stop_wav().
//
// Microphone: a 16-bit PCM WAV (mono or stereo, any rate: it is resampled
// to 31250 Hz by linear interpolation when loaded), or silence. It is heard
// from its first frame on, one frame for every frame the interface receives,
// and is silent after its end; loading a file starts it again from the top.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/files.h"

namespace vb {

class AudioOut {
 public:
  static constexpr unsigned kRate = 31250;
  static constexpr Time kPeriod = kPsPerSecond / kRate;  // 32 us

  explicit AudioOut(Env& env);
  // Where the microphone has got to (its samples are the host's, as the
  // recording is).
  void state(StateIo& io);
  ~AudioOut();  // an unfinished WAV file is completed as it stands
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;

  // `frames` interleaved left/right frames, the first at emulated instant
  // `start`, one every `period` picoseconds.
  void play(Time start, Time period, const std::int16_t* lr, std::size_t frames);

  using Listener = std::function<void(Time start, const std::int16_t* lr, std::size_t frames)>;
  void on_play(Listener l) { listeners_.push_back(std::move(l)); }

  // Called before the line out is looked at (stop_wav, captured) so that the
  // source hands over what it has played up to now.
  void set_sync(std::function<void()> s) { sync_ = std::move(s); }

  // Saves what plays from now on to `path` (written as `path`.tmp and renamed
  // by stop_wav). On failure returns false with a message in `error`.
  bool start_wav(const std::string& path, std::string& error);
  bool stop_wav(std::string& error);
  bool saving_wav() const { return wav_ != nullptr; }
  // The board was put back in a state of instant `t`: the WAV file drops
  // what it holds after `t`, and what is played again before the end it
  // keeps is not written twice.
  void restored(Time t);

  // Starts capturing afresh (drops what was captured before).
  void capture_mark();
  void capture_stop() { capturing_ = false; }
  // Interleaved samples played since the mark.
  const std::vector<std::int16_t>& captured();

  bool set_microphone_wav(const std::string& path, std::string& error);
  // Interleaved stereo frames at kRate.
  void set_microphone(std::vector<std::int16_t> lr);
  void set_microphone_silent() { set_microphone({}); }
  // The next `frames` frames the microphone hears.
  void microphone(std::int16_t* lr, std::size_t frames);

 private:
  void wav_put(const std::int16_t* lr, std::size_t frames);
  void wav_silence(std::uint64_t frames);
  bool wav_finish(std::string& error);

  Env& env_;
  std::vector<Listener> listeners_;
  std::function<void()> sync_;

  bool capturing_ = false;
  std::vector<std::int16_t> capture_;

  OutputFile wav_file_;
  std::FILE* wav_ = nullptr;  // wav_file_'s stream while recording
  std::string wav_path_;
  Time wav_start_ = 0;
  Time wav_from_ = 0;  // frames before this instant are in the file already
  std::uint64_t wav_frames_ = 0;
  bool wav_full_ = false;

  std::vector<std::int16_t> mic_;
  std::size_t mic_pos_ = 0;  // in frames
};

}  // namespace vb
