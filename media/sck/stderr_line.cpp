#include "media/sck/stderr_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavro::media::sck {

void write_stderr_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  // One line: a description that carries line breaks of its own is flattened.
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace tavro::media::sck
