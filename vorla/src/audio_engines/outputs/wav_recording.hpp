#pragma once
// The recording behind the wav output: frames appended to a 32-bit float stereo WAV file whose
// header always matches its data.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vorla/audio_engines/output_unit.hpp"

namespace vorla::audio_engines {

// The recording at one wav: path, which every unit of the process writing to that path appends
// to, so a re-created unit (Stop then Resume, a new album) continues it. A file holds one sample
// rate: when the rate changes the recording goes on in a new file beside it, PATH's stem with
// ".1", ".2"... before its extension, so no frame is labelled with a rate it was not played at.
// A failed write ends the recording with one error line; the file stays valid.
class WavRecording;

std::expected<std::shared_ptr<WavRecording>, OutputError> open_wav_recording(const std::string& path, int sample_rate);
// Makes the frames written from now on go to a file at `sample_rate`. On failure the recording
// goes on in its current file, at its current rate.
std::expected<void, OutputError> use_wav_rate(WavRecording& recording, int sample_rate);
// Appends interleaved stereo frames; called on the clock thread.
void write_wav_frames(WavRecording& recording, const float* frames, std::uint32_t count);

}  // namespace vorla::audio_engines
