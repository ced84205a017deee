// Frames from the Discord client's IPC socket: the bytes come through a
// socket pair, as from the client, and are read frame by frame; every frame
// read is written again and reads back the same.
#include <sys/socket.h>
#include <unistd.h>

#include "app/discord.h"
#include "fuzz/fuzz.h"

using namespace tavro;

namespace {

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Writes everything, then closes the writing end so the reader sees the end.
  void send_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
      FUZZ_CHECK(n > 0);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    ::close(fd[0]);
    fd[0] = -1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The socket buffer takes the whole input at once; a longer one could block.
  if (size > 100 * 1024) return 0;
  SocketPair in;
  in.send_all(std::span(data, size));
  for (int i = 0; i < 64; ++i) {
    auto f = discord::read_frame(in.fd[1]);
    if (!f) break;
    SocketPair again;
    FUZZ_CHECK(discord::write_frame(again.fd[0], f->op, f->body));
    ::shutdown(again.fd[0], SHUT_WR);
    auto back = discord::read_frame(again.fd[1]);
    FUZZ_CHECK(back && back->op == f->op && back->body == f->body);
  }
  return 0;
}
