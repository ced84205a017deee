/*
 * Plays the server end of a Unix-domain socket that carries length-prefixed frames. One worker
 * thread accepts, reads, records and answers, while the test's threads wait for what it recorded
 * or write to the client themselves. The mutex guards the current connection, the connection count
 * and the recorded frames, and the condition variable is notified when one of them changes. Only
 * one client is current at a time: a new one replaces the old.
 */
#include "tests/discord_peer/discord_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tavro::discord_peer {

struct DiscordPeer::Impl {
  Options options;
  std::filesystem::path path;
  int listen_fd = -1;
  // A pipe that ends the worker: run() polls the read end, and the destructor writes to the other.
  int wake[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int conn = -1;
  int connections = 0;
  std::vector<Received> received;

  // The header is the op code and then the body length, four bytes each, lowest byte first. Op 1
  // with a body of 300 bytes (0x012C) starts 01 00 00 00 2C 01 00 00.
  static std::string frame(uint32_t op, const std::string& body) {
    std::string out(8, '\0');
    uint32_t len = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
      out[i] = static_cast<char>((op >> (8 * i)) & 0xff);
      out[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    }
    return out + body;
  }

  // The caller holds the mutex. Without a connection the bytes are dropped, and MSG_NOSIGNAL keeps
  // a client that has gone away from ending the test process with SIGPIPE.
  void write_locked(const std::string& bytes) {
    if (conn >= 0) (void)!::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void close_locked() {
    if (conn >= 0) ::close(conn);
    conn = -1;
    changed.notify_all();
  }

  // A stream socket may deliver fewer bytes than asked for, hence the loop. End of stream and
  // errors both give false; n = 0 succeeds without reading, which is how an empty body gets
  // through.
  bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void answer(uint32_t op, const std::string& body) {
    std::lock_guard lk(mutex);
    if (op == 0 && options.handshake_answer) {
      write_locked(frame(options.handshake_answer->first, options.handshake_answer->second));
      return;
    }
    if (op == 0) {
      write_locked(frame(1, R"({"cmd":"DISPATCH","data":{"v":1,"config":{}},"evt":"READY","nonce":null})"));
      return;
    }
    if (op == 2) {
      close_locked();
      return;
    }
    if (op != 1) return;
    // With exceptions off, malformed JSON gives a value that is not an object, so it stays
    // recorded but gets no answer.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || doc.value("cmd", "") != "SET_ACTIVITY") return;
    auto nonce = doc.value("nonce", "");
    const auto& prefix = options.refuse_images_starting_with;
    auto image = doc["args"]["activity"].is_object() ? doc["args"]["activity"]["assets"].value("large_image", "") : "";
    nlohmann::json reply = {{"cmd", "SET_ACTIVITY"}, {"nonce", nonce}};
    // The check for an empty prefix is needed because every string starts with the empty one,
    // which would refuse every activity.
    if (!prefix.empty() && image.starts_with(prefix)) {
      reply["evt"] = "ERROR";
      reply["data"] = {{"code", 4000}, {"message", "invalid image"}};
    } else {
      reply["evt"] = nullptr;
      reply["data"] = doc["args"]["activity"];
    }
    write_locked(frame(1, reply.dump()));
  }

  void run() {
    for (;;) {
      int current;
      {
        std::lock_guard lk(mutex);
        // Copied under the lock so that polling and reading run without it, and the test can send
        // or drop in the meantime.
        current = conn;
      }
      pollfd fds[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {current, POLLIN, 0}};
      // A short wait, so a connection dropped by the test is noticed.
      if (::poll(fds, current >= 0 ? 3 : 2, 50) <= 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lk(mutex);
          close_locked();
          conn = fd;
          ++connections;
          changed.notify_all();
        }
        // Starts over because current still holds the replaced connection.
        continue;
      }
      if (current >= 0 && fds[2].revents) {
        unsigned char header[8];
        if (!read_exact(current, reinterpret_cast<char*>(header), 8)) {
          std::lock_guard lk(mutex);
          // The test may have dropped this connection during the read; only the one that failed is
          // to be closed.
          if (conn == current) close_locked();
          continue;
        }
        // The top byte is widened to uint32_t first, since shifting a value of 0x80 or more by 24
        // would not fit in an int.
        uint32_t op = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
        uint32_t len = header[4] | header[5] << 8 | header[6] << 16 | uint32_t(header[7]) << 24;
        std::string body(len, '\0');
        if (!read_exact(current, body.data(), len)) {
          std::lock_guard lk(mutex);
          if (conn == current) close_locked();
          continue;
        }
        {
          std::lock_guard lk(mutex);
          // Recorded before it is answered, so a client that has seen the reply can rely on the
          // frame being in received().
          received.push_back({op, body});
          changed.notify_all();
        }
        answer(op, body);
      }
    }
  }
};

DiscordPeer::DiscordPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<DiscordPeer> DiscordPeer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->path = impl->options.folder / ("discord-ipc-" + std::to_string(impl->options.index));
  // A socket file left by an earlier run would make bind() fail.
  std::filesystem::remove(impl->path);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, impl->path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(impl->listen_fd, 4) != 0)
    return nullptr;
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return nullptr;
  // The worker keeps a plain pointer. It stays valid when the unique_ptr moves into the
  // DiscordPeer, because the Impl itself does not move.
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DiscordPeer>(new DiscordPeer(std::move(impl)));
}

DiscordPeer::~DiscordPeer() {
  (void)!::write(impl_->wake[1], "x", 1);
  // The worker must be gone before the descriptors it polls are closed.
  impl_->thread.join();
  {
    std::lock_guard lk(impl_->mutex);
    impl_->close_locked();
  }
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  std::filesystem::remove(impl_->path);
}

std::vector<Received> DiscordPeer::received() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->received;
}

bool DiscordPeer::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mutex);
  return impl_->changed.wait_for(lk, limit, [&] { return impl_->received.size() >= n; });
}

int DiscordPeer::connections() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->connections;
}

// The count covers every connection accepted so far and never goes down, so n = 2 waits for a
// first reconnect.
bool DiscordPeer::wait_connections(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mutex);
  return impl_->changed.wait_for(lk, limit, [&] { return impl_->connections >= n; });
}

// Also true at once when no client has connected yet, so wait for the connection first.
bool DiscordPeer::wait_disconnected(std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mutex);
  return impl_->changed.wait_for(lk, limit, [&] { return impl_->conn < 0; });
}

void DiscordPeer::send(uint32_t op, const std::string& body) { send_raw(Impl::frame(op, body)); }

void DiscordPeer::send_raw(const std::string& bytes) {
  std::lock_guard lk(impl_->mutex);
  impl_->write_locked(bytes);
}

void DiscordPeer::drop() {
  std::lock_guard lk(impl_->mutex);
  impl_->close_locked();
}

}  // namespace tavro::discord_peer
