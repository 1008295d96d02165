#pragma once
// What every use of PortAudio in the output layer does first.
namespace vorla::audio_engines {

// Silences the ALSA and JACK libraries' own complaints, keeps JACK from starting a server, and
// names the JACK client "sorvane". Once per process; call before every Pa_Initialize.
void prepare_portaudio();

// Whether this PortAudio was built with its JACK host API.
bool portaudio_has_jack();

}  // namespace vorla::audio_engines
