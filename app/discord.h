// Discord rich presence: "Ao vivo", the viewer count, the time on air, a
// picture of the shared screen and a "Assistir" button, shown in the user's
// Discord client over its local IPC socket.
//
// One thread, "tavro-discord", owns the connection; the host window only
// sends messages to it:
//
//   discord::PresenceThread presence;                    // the thread and its channel
//   presence.send(discord::PresenceUpdate::set({link, image_url, viewers, start}));
//   presence.send(discord::PresenceUpdate::clear());     // not live: withdraw and disconnect
//   // released with the window: Stop (withdraw), then the thread is joined
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/queue.h"

namespace tavro::discord {

struct Presence {
  std::string link;   // the room's watch link
  std::string image;  // the uploaded preview picture's URL, or empty
  uint64_t viewers = 0;
  uint64_t start = 0;  // on air since, Unix seconds
};

struct PresenceUpdate {
  struct Set {
    Presence presence;
  };
  struct Clear {};
  struct Stop {};
  std::variant<Set, Clear, Stop> value;

  static PresenceUpdate set(Presence p) { return {Set{std::move(p)}}; }
  static PresenceUpdate clear() { return {Clear{}}; }
  static PresenceUpdate stop() { return {Stop{}}; }
};

using PresenceSender = base::Sender<PresenceUpdate>;
using PresenceReceiver = base::Receiver<PresenceUpdate>;

// IPC op codes.
enum Op : uint32_t { kHandshake = 0, kFrame = 1, kClose = 2, kPing = 3, kPong = 4 };

inline constexpr uint32_t kMaxFrameBody = 65536;

struct Config {
  // The product's Discord application identifier; presence is off unless it
  // is at least 17 digits.
  std::string client_id;
  // Shown when there is no usable preview picture or Discord refuses it.
  std::string icon;
  // How long the thread waits for a message before it looks at the socket.
  std::chrono::milliseconds wait{4000};
};

// The built-in identifier and icon.
Config default_config();

// The thread's body; returns on Stop or when every sender is gone.
void run_presence(PresenceReceiver receiver, const Config& config = default_config());

// The thread "tavro-discord" with a fresh unbounded channel. Releasing it
// sends Stop and waits for the thread, which withdraws the activity first:
// at most one handshake (5 s) and one write (2 s) when a client is slow.
class PresenceThread {
 public:
  explicit PresenceThread(const Config& config = default_config());
  ~PresenceThread();
  PresenceThread(const PresenceThread&) = delete;
  PresenceThread& operator=(const PresenceThread&) = delete;

  // Never blocks; ignored when the thread could not start or has ended.
  void send(PresenceUpdate update);

 private:
  PresenceSender tx_;
  std::jthread thread_;
};

struct IoError {
  enum class Kind { kTimedOut, kClosed, kInvalidData, kOther };
  Kind kind;
  std::string text;
};

struct Frame {
  uint32_t op = 0;
  nlohmann::ordered_json body;
};

// Frames over a connected socket: op code and length (little-endian 32-bit),
// then a JSON body of at most 64 KiB.
std::expected<Frame, IoError> read_frame(int fd);
std::expected<void, IoError> write_frame(int fd, uint32_t op, const nlohmann::ordered_json& body);

// The bodies the program writes, members in the order Discord is given them.
nlohmann::ordered_json handshake_body(const std::string& client_id);
nlohmann::ordered_json activity_body(const Presence& presence, const std::string& picture);
nlohmann::ordered_json clear_body();

std::expected<void, IoError> set_activity(int fd, const Presence& presence, const std::string& picture);
std::expected<void, IoError> clear_activity(int fd);

// "Sozinho", "1 assistindo", "{n} assistindo".
std::string viewers_text(uint64_t viewers);

}  // namespace tavro::discord
