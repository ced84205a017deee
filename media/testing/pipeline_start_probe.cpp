// Starts the video pipeline on the test source as the engine would with the
// hardware encoder chosen, and prints what came of it, so that a test can run
// it with the search settings each case names: the bindings happen once per
// process.
#include <cstdio>
#include <string>

#include "media/probe.h"
#include "media/video.h"

int main() {
  namespace m = tavro::media;
  m::probe::MediaProbe hw;
  hw.encoder = m::probe::EncoderKind::VideoToolbox;  // as if the binding had worked
  const m::video::VideoConfig config{m::targets::CaptureTarget::test_src(), 320, 240, 30, 1000, 30, false};
  auto r = m::video::VideoPipeline::spawn_sync(hw, config);
  if (r) {
    std::printf("started %s\n", std::string(m::probe::display_name(r->codec())).c_str());
  } else {
    std::printf("error %s\n", r.error().to_string().c_str());
  }
  return 0;
}
