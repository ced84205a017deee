// The system-audio pipeline: the capture executable "tavro-sck-audio"
// writes 48 kHz stereo s16le PCM to its standard output; the pipeline reads
// it in 20 ms blocks on the thread "tavro-audio", encodes each block with
// Opus and hands the packets to the engine on a bounded channel of 32.
//
//   auto audio = AudioPipeline::spawn(false);
//   while (auto packet = audio->packets().pop_blocking()) ...
//
// Dropping the pipeline kills and reaps the capture process; the packet
// channel ends once the encoder thread has seen the end of its output, and a
// capture process that ended on its own is reaped then.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "media/media.h"

namespace tavro::media::audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kBlockFrames = 960;                      // 20 ms
inline constexpr std::size_t kBlockBytes = kBlockFrames * kChannels * 2;  // 3840
inline constexpr std::size_t kMaxPacketBytes = 4000;
inline constexpr std::size_t kPacketChannelCapacity = 32;
// The capture process's standard error is kept up to this many bytes (the
// latest ones) for the one log line written when it ends.
inline constexpr std::size_t kStderrKeepBytes = 64 * 1024;

inline constexpr std::string_view kCaptureExecutable = "tavro-sck-audio";

// Where the capture executable is looked for, first match wins: the
// TAVRO_SCK_AUDIO file, the executable's folder, then the absolute folders
// of PATH (relative entries would depend on the working folder).
struct ExecutableSearch {
  std::optional<std::string> env_path;                   // TAVRO_SCK_AUDIO
  std::optional<std::filesystem::path> executable_folder;
  std::optional<std::string> path;                       // PATH
};
ExecutableSearch executable_search_of_process();
std::optional<std::filesystem::path> find_capture_executable(const ExecutableSearch& search);

// Process ids whose lower-cased executable path marks a chat application,
// in the order given.
std::vector<pid_t> chat_processes(const std::vector<std::pair<pid_t, std::string>>& processes);
// The running processes with their executable paths (from /proc).
std::vector<std::pair<pid_t, std::string>> running_processes();
// "--exclude-discord" then "--exclude-pid" and the id for each process.
std::vector<std::string> exclusion_arguments(const std::vector<pid_t>& pids);

// Keeps the latest `limit` bytes of a stream (whole UTF-8 characters).
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit) : limit_(limit) {}
  void append(std::string_view bytes);
  // The kept text; a character cut at the front by the limit is dropped.
  std::string text() const;
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t limit_;
  std::string buf_;
  std::uint64_t dropped_ = 0;
};

// The started capture process. Killed (unless its end is already known)
// and reaped when released. The encoder thread reaps a process that ended on
// its own as soon as its output ends, so that none is left a zombie for the
// rest of a live. The pid is signalled and reaped only under the lock and
// only while unreaped, when it cannot name another process; the wait for
// the end goes through a pidfd, which names this process alone.
class CaptureChild {
 public:
  explicit CaptureChild(pid_t pid);
  CaptureChild(const CaptureChild&) = delete;
  CaptureChild& operator=(const CaptureChild&) = delete;
  ~CaptureChild();

  pid_t pid() const { return pid_; }
  // The wait status, once the process has been reaped.
  std::optional<int> exit_status() const;
  void kill_and_reap();
  // Waits until the process has ended, then reaps it unless the owner has
  // done so. Without a pidfd it leaves that to the owner.
  void reap_when_ended();

 private:
  const pid_t pid_;
  int pidfd_ = -1;
  mutable std::mutex mu_;
  std::optional<int> status_;
  bool reaped_ = false;  // or lost to another waiter: never signalled again
};

class AudioPipeline {
 public:
  static Result<std::unique_ptr<AudioPipeline>> spawn(bool exclude_discord);
  ~AudioPipeline();
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;

  const std::string& source() const { return source_; }
  pid_t child_pid() const { return child_->pid(); }
  // The capture process's wait status once it has ended and been reaped.
  std::optional<int> exit_status() const { return child_->exit_status(); }
  base::Receiver<EncodedFrame>& packets() { return packets_; }

 private:
  AudioPipeline() = default;

  std::string source_ = "sck";
  std::shared_ptr<CaptureChild> child_;  // shared with the encoder thread
  std::shared_ptr<std::atomic<bool>> stop_;
  // Both end once the child is gone (their pipes end) or the stop flag is
  // raised.
  std::jthread log_reader_;
  std::jthread encoder_;
  base::Receiver<EncodedFrame> packets_;
};

}  // namespace tavro::media::audio
