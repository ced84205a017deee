// tavro-sck-audio: the machine's system audio as raw PCM on standard output
// (48 kHz, 2 channels, s16le interleaved), recorded from the monitor of the
// default PulseAudio sink. Diagnostics go to standard error.
//
// Usage: tavro-sck-audio [--exclude-discord] [--exclude-pid PID]...
//
// A sink monitor carries the mix of every application, so the exclusion
// options are accepted but leave nothing out; that is said once on stderr.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace {

constexpr std::size_t kBlockBytes = 3840;  // 20 ms

bool write_all(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= std::size_t(w);
  }
  return true;
}

int usage(const char* what) {
  std::fprintf(stderr, "tavro-sck-audio: %s\nusage: tavro-sck-audio [--exclude-discord] [--exclude-pid PID]...\n",
               what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool exclusions = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--exclude-discord") {
      exclusions = true;
    } else if (a == "--exclude-pid") {
      if (i + 1 >= argc) return usage("--exclude-pid needs a process id");
      std::string_view v = argv[++i];
      long pid = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      if (ec != std::errc() || end != v.data() + v.size() || pid <= 0) return usage("bad process id");
      exclusions = true;
    } else {
      return usage("unknown argument");
    }
  }
  if (exclusions)
    std::fprintf(stderr, "tavro-sck-audio: the sink monitor carries every application; nothing is left out\n");

  // A reader that goes away ends us through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = 48000;
  spec.channels = 2;
  pa_buffer_attr attr{};
  attr.maxlength = std::uint32_t(-1);
  attr.fragsize = kBlockBytes;  // hand out 20 ms at a time, not the server's default second
  int err = 0;
  pa_simple* rec = pa_simple_new(nullptr, "tavro-sck-audio", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "system audio",
                                 &spec, nullptr, &attr, &err);
  if (!rec) {
    std::fprintf(stderr, "tavro-sck-audio: cannot record the default sink's monitor: %s\n", pa_strerror(err));
    return 1;
  }
  char block[kBlockBytes];
  int rc = 0;
  for (;;) {
    if (pa_simple_read(rec, block, sizeof block, &err) < 0) {
      std::fprintf(stderr, "tavro-sck-audio: recording failed: %s\n", pa_strerror(err));
      rc = 1;
      break;
    }
    if (!write_all(block, sizeof block)) break;
  }
  pa_simple_free(rec);
  return rc;
}
