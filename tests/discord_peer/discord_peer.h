// A stand-in for the Discord desktop client's IPC socket: it listens at
// "<folder>/discord-ipc-<n>", answers the handshake with READY and
// SET_ACTIVITY with a success (or an error for refused pictures), and
// records every frame it receives. Tests can ping, send raw bytes and drop
// the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace tavro::discord_peer {

struct Received {
  uint32_t op;
  std::string body;  // as sent
};

struct Options {
  std::filesystem::path folder;
  int index = 0;
  // SET_ACTIVITY whose large_image starts with this is answered with an error.
  std::string refuse_images_starting_with;
  // Answers the handshake with this op code and body instead of READY.
  std::optional<std::pair<uint32_t, std::string>> handshake_answer;
};

class DiscordPeer {
 public:
  static std::unique_ptr<DiscordPeer> start(Options options);
  ~DiscordPeer();

  std::vector<Received> received() const;
  // Waits until at least n frames were received in all; false on time-out.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  int connections() const;
  bool wait_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Whether the current connection was closed by the client.
  bool wait_disconnected(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void send(uint32_t op, const std::string& body);
  void send_raw(const std::string& bytes);
  // Closes the current connection, as a client that quits.
  void drop();

  struct Impl;

 private:
  explicit DiscordPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::discord_peer
