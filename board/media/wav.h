// WAV files of 16-bit PCM: the line out's recordings, the microphone's
// input and the sounds an asset map loads into RAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vb {

constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte header of a 16-bit stereo PCM file at `rate` holding
// `data_bytes` of samples.
void wav_header(std::uint8_t* h, std::uint32_t rate, std::uint32_t data_bytes);

// `n` samples as the file stores them, little-endian, 2 bytes each.
void wav_pcm16(std::uint8_t* out, const std::int16_t* samples, std::size_t n);

// Decodes a 16-bit PCM WAV, mono or stereo at any rate, into stereo frames
// (mono on both channels) and its rate. A truncated data chunk gives what it
// has. Returns an empty string when good, otherwise what is wrong with it.
std::string decode_wav16(const std::vector<std::uint8_t>& f, std::vector<std::int16_t>& lr,
                         unsigned& rate);

// Finds the samples of a 16-bit stereo 31250 Hz PCM WAV, as the firmware
// plays them from RAM; empty string when good.
std::string wav_samples(const std::vector<std::uint8_t>& f, std::size_t& offset,
                        std::size_t& length);

}  // namespace vb
