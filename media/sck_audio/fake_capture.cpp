// A stand-in for tavro-sck-audio in the pipeline's tests, its behaviour
// chosen by FAKE_SCK_AUDIO_MODE:
//   exit      exits at once
//   partial   writes ten 20 ms blocks and 100 more bytes, then exits
//   silent    writes nothing and waits to be killed
//   flood     writes 4 MiB to stderr, then five blocks, then exits
//   lines     writes two lines to stderr and one block, then waits to be killed
//   args      writes its arguments to stderr, one a line, then exits
//   fail      writes a line to stderr and exits with status 1
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {
void put(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w <= 0) std::_Exit(3);
    s.remove_prefix(std::size_t(w));
  }
}
void blocks(int n) {
  std::string b(3840, '\0');
  for (std::size_t i = 0; i < b.size(); i += 2) b[i] = char(i * 7);
  for (int k = 0; k < n; ++k) put(1, b);
}
void wait_forever() {
  for (;;) ::pause();
}
}  // namespace

int main(int argc, char** argv) {
  const char* m = std::getenv("FAKE_SCK_AUDIO_MODE");
  std::string_view mode = m ? m : "";
  if (mode == "partial") {
    blocks(10);
    put(1, std::string(100, '\1'));
  } else if (mode == "silent") {
    wait_forever();
  } else if (mode == "flood") {
    std::string chunk(64 * 1024, 'e');
    for (int i = 0; i < 64; ++i) put(2, chunk);
    put(2, "\nlast words\n");
    blocks(5);
  } else if (mode == "lines") {
    put(2, "first line\nsecond line\n");
    blocks(1);
    wait_forever();
  } else if (mode == "fail") {
    put(2, "no sound server\n");
    return 1;
  } else if (mode == "args") {
    for (int i = 1; i < argc; ++i) put(2, std::string(argv[i]) + "\n");
  }
  return 0;
}
