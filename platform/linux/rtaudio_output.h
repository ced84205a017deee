// Audio output through RtAudio: the first of its compiled APIs (JACK,
// PulseAudio, ALSA) that has a device, its default output device, float
// streams that RtAudio converts to what the device takes.
#pragma once

#include <memory>

#include "platform/audio_output.h"

namespace tavro::platform::linux_backend {

class RtAudioOutput : public audio_output::Backend {
 public:
  // nullptr when RtAudio finds no output device.
  std::shared_ptr<audio_output::Device> default_output_device() override;
};

// Installs RtAudioOutput as the audio output unless a back end is installed.
void install_audio_output();

}  // namespace tavro::platform::linux_backend
