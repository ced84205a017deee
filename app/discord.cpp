/*
 * Keeps the user's activity shown in a Discord client over a local socket, from one thread that
 * owns the connection. PresenceThread queues updates; run_presence() hands the receiver to
 * PresenceLoop, which remembers the wanted presence and connects, sends or withdraws to match it.
 * The queue wait doubles as a timer: when it runs out while a presence is wanted, the loop
 * reconnects or looks for a waiting frame. A connection must pass the handshake before an activity
 * is sent. Lost connections are not reported to the sender; the loop tries again on a later tick
 * or update.
 */
#include "app/discord.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/thread_name.h"

namespace tavro::discord {

namespace {

constexpr const char* kLog = "tavro::discord";
constexpr auto kSendTimeout = std::chrono::seconds(2);
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kPollTimeout = std::chrono::milliseconds(200);

std::atomic<uint64_t> g_nonce{0};

// Timeouts set on the socket surface as EAGAIN; they get their own kind because callers treat a
// quiet client differently from a broken connection.
IoError errno_error(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return {IoError::Kind::kTimedOut, "timed out"};
  return {IoError::Kind::kOther, std::strerror(e)};
}

// A stream may hand over a frame in pieces, so this loops until n bytes are in. The peer closing
// first is kClosed, and n of zero succeeds at once without touching the socket.
std::expected<void, IoError> read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_error(errno));
    if (got == 0) return std::unexpected(IoError{IoError::Kind::kClosed, "end of stream"});
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a client that went away is an error here, not SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) return std::unexpected(IoError{IoError::Kind::kOther, "write zero"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// timeval wants whole seconds and the rest in microseconds: 200 ms becomes 0 s and 200000 us.
void set_timeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The folder the Linux client puts its socket in: the first of these that is set.
std::string socket_folder() {
  // A variable that is empty or not valid UTF-8 is passed over like one that is not set.
  for (const char* v : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"})
    if (const char* value = std::getenv(v); value && *value && base::utf8::valid(value)) return value;
  return "/tmp";
}

bool usable_client_id(std::string_view id) {
  id = base::utf8::trim(id);
  if (id.size() < 17) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string next_nonce() { return std::to_string(g_nonce.fetch_add(1)); }

bool is_error_event(const Frame& f) {
  auto it = f.body.find("evt");
  return f.body.is_object() && it != f.body.end() && it->is_string() && *it == "ERROR";
}

// Runs on one thread, so its fields need no lock. fd_ below zero means not connected, and wanted_
// outlives a connection so that a new one can show the same presence.
class PresenceLoop {
 public:
  PresenceLoop(PresenceReceiver rx, const Config& config)
      : rx_(std::move(rx)), config_(config), client_id_(base::utf8::trim(config.client_id)) {}
  ~PresenceLoop() { disconnect(); }

  void run() {
    if (!usable_client_id(config_.client_id)) {
      // With no usable identifier the loop still takes messages off the queue, which is unbounded
      // and would otherwise grow until Stop.
      while (auto msg = rx_.pop_blocking())
        if (std::holds_alternative<PresenceUpdate::Stop>(msg->value)) return;
      return;
    }
    for (;;) {
      auto msg = rx_.pop_blocking_for(config_.wait);
      if (!msg) {
        if (msg.error() == base::PopError::Closed) return;
        on_idle();
        continue;
      }
      if (auto* set = std::get_if<PresenceUpdate::Set>(&msg->value)) {
        wanted_ = set->presence;
        if (fd_ < 0) connect_and_show();
        else send_then_poll();
      } else if (std::holds_alternative<PresenceUpdate::Clear>(msg->value)) {
        wanted_.reset();
        resend_ = true;
        withdraw();
      } else {
        withdraw();
        return;
      }
    }
  }

 private:
  void on_idle() {
    if (wanted_) {
      if (fd_ < 0) connect_and_show();
      else if (resend_) send_then_poll();
      else poll();
    } else {
      withdraw();
    }
  }

  // The clear frame has to go out before the socket closes. Its result is ignored because the
  // connection ends either way.
  void withdraw() {
    if (fd_ < 0) return;
    (void)clear_activity(fd_);
    disconnect();
  }

  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void connect_and_show() {
    if (!connect()) return;
    if (wanted_) send_then_poll();
    else poll();
  }

  void send_then_poll() {
    send();
    // send() may have dropped the connection, so fd_ is looked at again before reading.
    if (fd_ >= 0) poll();
  }

  // Tries discord-ipc-0 to discord-ipc-9 and returns the first socket that accepts and belongs to
  // this user; the caller then owns it. If none does, the error is that of the last attempt.
  std::expected<int, IoError> open_socket() {
    auto folder = socket_folder();
    IoError last{IoError::Kind::kOther, "no discord socket"};
    for (int n = 0; n < 10; ++n) {
      auto path = fmt::format("{}/discord-ipc-{}", folder, n);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The comparison is >= because the terminating zero needs a byte too.
      if (path.size() >= sizeof addr.sun_path) {
        last = {IoError::Kind::kOther, "socket path too long"};
        continue;
      }
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::unexpected(errno_error(errno));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        last = errno_error(errno);
        ::close(fd);
        continue;
      }
      // A socket in a shared folder may have been put there by anyone: talk
      // only to a client of this user.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        last = {IoError::Kind::kOther, "discord socket belongs to another user"};
        ::close(fd);
        continue;
      }
      return fd;
    }
    return std::unexpected(last);
  }

  // The first reply may take 5 s, but once it is accepted the receive timeout falls to 200 ms, so
  // reading a silent socket later holds up the message queue only briefly.
  std::expected<void, IoError> handshake(int fd) {
    set_timeout(fd, SO_SNDTIMEO, kSendTimeout);
    set_timeout(fd, SO_RCVTIMEO, kHandshakeTimeout);
    if (auto w = write_frame(fd, kHandshake, handshake_body(client_id_)); !w) return w;
    auto reply = read_frame(fd);
    if (!reply) return std::unexpected(reply.error());
    if (reply->op == kClose) return std::unexpected(IoError{IoError::Kind::kOther, "discord handshake close"});
    if (is_error_event(*reply)) {
      auto ptr = nlohmann::ordered_json::json_pointer("/data/message");
      std::string text = "handshake error";
      if (reply->body.contains(ptr) && reply->body.at(ptr).is_string()) text = reply->body.at(ptr).get<std::string>();
      return std::unexpected(IoError{IoError::Kind::kOther, text});
    }
    set_timeout(fd, SO_RCVTIMEO, kPollTimeout);
    return {};
  }

  // fd_ is set only after the handshake succeeds, so a failed attempt closes its own descriptor
  // here. The first failure is logged at info and repeats at debug, until a success arms the info
  // line again.
  bool connect() {
    auto fd = open_socket();
    std::expected<void, IoError> done = fd ? handshake(*fd) : std::unexpected(fd.error());
    if (!done) {
      if (fd) ::close(*fd);
      if (failure_logged_) TLOG_DEBUG(kLog, "discord presence: {}", done.error().text);
      else TLOG_INFO(kLog, "discord presence: {}", done.error().text);
      failure_logged_ = true;
      return false;
    }
    fd_ = *fd;
    TLOG_INFO(kLog, "discord presence connected");
    failure_logged_ = false;
    return true;
  }

  void drop_after_write_failure(const IoError& e) {
    TLOG_DEBUG(kLog, "discord presence write: {}", e.text);
    disconnect();
    resend_ = true;
  }

  // Needs wanted_ set and fd_ open. A preview picture may be refused, so after sending one it
  // waits for a reply, and a timeout counts as no objection. On refusal the same presence goes out
  // with the icon; wanted_ is not changed, so a reconnect tries the preview again.
  void send() {
    const Presence& p = *wanted_;
    auto trimmed = std::string(base::utf8::trim(p.image));
    std::string picture = trimmed.size() > 8 && trimmed.starts_with("https://") ? trimmed : config_.icon;
    if (auto w = set_activity(fd_, p, picture); !w) return drop_after_write_failure(w.error());
    if (picture != config_.icon) {
      auto reply = read_frame(fd_);
      if (!reply && reply.error().kind != IoError::Kind::kTimedOut) return drop_after_write_failure(reply.error());
      if (reply && reply->op == kPing) {
        if (auto w = write_frame(fd_, kPong, reply->body); !w) return drop_after_write_failure(w.error());
      } else if (reply && reply->op == kFrame && is_error_event(*reply)) {
        TLOG_INFO(kLog, "discord presence image rejected, using icon");
        if (auto w = set_activity(fd_, p, config_.icon); !w) return drop_after_write_failure(w.error());
      }
    }
    resend_ = false;
  }

  // Reads at most one frame. Silence for the receive timeout is normal; another read error, such
  // as a closed stream or bad JSON, ends the connection and leaves the reconnect to a later tick
  // or update. Replies that are neither ping nor close are dropped.
  void poll() {
    auto frame = read_frame(fd_);
    if (!frame) {
      if (frame.error().kind == IoError::Kind::kTimedOut) return;
      disconnect();
      resend_ = true;
      return;
    }
    if (frame->op == kPing) {
      if (!write_frame(fd_, kPong, frame->body)) {
        disconnect();
        resend_ = true;
      }
    } else if (frame->op == kClose) {
      disconnect();
      resend_ = true;
    }
  }

  PresenceReceiver rx_;
  Config config_;
  std::string client_id_;
  std::optional<Presence> wanted_;
  int fd_ = -1;
  bool resend_ = false;
  bool failure_logged_ = false;
};

}  // namespace

Config default_config() {
  return {"1187654321098765432", "https://tavro.example/discord-icon.png", std::chrono::milliseconds(4000)};
}

std::string viewers_text(uint64_t viewers) {
  if (viewers == 0) return "Sozinho";
  if (viewers == 1) return "1 assistindo";
  return fmt::format("{} assistindo", viewers);
}

nlohmann::ordered_json handshake_body(const std::string& client_id) {
  nlohmann::ordered_json b;
  b["v"] = 1;
  b["client_id"] = client_id;
  return b;
}

nlohmann::ordered_json activity_body(const Presence& p, const std::string& picture) {
  nlohmann::ordered_json activity;
  activity["type"] = 0;
  activity["details"] = "Ao vivo";
  activity["state"] = viewers_text(p.viewers);
  activity["timestamps"]["start"] = p.start;
  activity["assets"]["large_image"] = picture;
  activity["assets"]["large_text"] = "Tavro";
  // A link without https, or with nothing after it, leaves the button out rather than sending one
  // that leads nowhere.
  if (p.link.size() > 8 && p.link.starts_with("https://")) {
    nlohmann::ordered_json button;
    button["label"] = "Assistir";
    button["url"] = "https://" + p.link.substr(8);
    activity["buttons"] = nlohmann::ordered_json::array({button});
  }
  nlohmann::ordered_json b;
  b["cmd"] = "SET_ACTIVITY";
  b["nonce"] = next_nonce();
  b["args"]["pid"] = ::getpid();
  b["args"]["activity"] = std::move(activity);
  return b;
}

nlohmann::ordered_json clear_body() {
  nlohmann::ordered_json b;
  b["cmd"] = "SET_ACTIVITY";
  b["nonce"] = next_nonce();
  b["args"]["pid"] = ::getpid();
  // A null activity is what removes the one on show for this pid.
  b["args"]["activity"] = nullptr;
  return b;
}

std::expected<Frame, IoError> read_frame(int fd) {
  unsigned char header[8];
  if (auto r = read_exact(fd, reinterpret_cast<char*>(header), 8); !r) return std::unexpected(r.error());
  // Lowest byte first: 00 00 01 00 reads as 1 << 16 = 65536, which is still an allowed length.
  auto le32 = [&](int at) {
    return uint32_t(header[at]) | uint32_t(header[at + 1]) << 8 | uint32_t(header[at + 2]) << 16 |
           uint32_t(header[at + 3]) << 24;
  };
  Frame f;
  f.op = le32(0);
  uint32_t len = le32(4);
  // Checked before the body is allocated, so the peer's length cannot ask for more than 64 KiB.
  if (len > kMaxFrameBody) return std::unexpected(IoError{IoError::Kind::kInvalidData, "discord frame too large"});
  std::string body(len, '\0');
  if (auto r = read_exact(fd, body.data(), len); !r) return std::unexpected(r.error());
  try {
    // An empty body fails here too, as an empty string is not JSON.
    f.body = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IoError{IoError::Kind::kInvalidData, e.what()});
  }
  return f;
}

std::expected<void, IoError> write_frame(int fd, uint32_t op, const nlohmann::ordered_json& body) {
  std::string text = body.dump();
  std::string frame(8, '\0');
  uint32_t len = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<char>((op >> (8 * i)) & 0xff);
    frame[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
  }
  frame += text;
  return write_all(fd, frame);
}

std::expected<void, IoError> set_activity(int fd, const Presence& p, const std::string& picture) {
  return write_frame(fd, kFrame, activity_body(p, picture));
}

std::expected<void, IoError> clear_activity(int fd) { return write_frame(fd, kFrame, clear_body()); }

void run_presence(PresenceReceiver receiver, const Config& config) { PresenceLoop(std::move(receiver), config).run(); }

PresenceThread::PresenceThread(const Config& config) {
  auto [tx, rx] = base::unbounded<PresenceUpdate>();
  try {
    // The config is copied into the thread because the argument may be a temporary, as the default
    // one is. tx_ is filled only after the thread has started; if that throws, it stays
    // unconnected.
    thread_ = std::jthread([rx = std::move(rx), config]() mutable {
      platform::set_current_thread_name("tavro-discord");
      run_presence(std::move(rx), config);
    });
    tx_ = std::move(tx);
  } catch (const std::system_error&) {
    // No thread: sends go nowhere.
  }
}

// Stop must be queued before the join: tx_ is still alive here, so the channel stays open and the
// loop would not end by itself.
PresenceThread::~PresenceThread() {
  (void)tx_.try_push(PresenceUpdate::stop());
  if (thread_.joinable()) thread_.join();
}

void PresenceThread::send(PresenceUpdate update) { (void)tx_.try_push(std::move(update)); }

}  // namespace tavro::discord
