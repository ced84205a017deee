// The self-updater: one background pass per host window that checks the
// signed manifest and, when it offers a newer version, downloads, checks
// and unpacks the application bundle into the stage folder. Installing the
// staged bundle is app/update/macos.h.
//
// The window polls newer_update_staged() and offers "Atualizar" while it is
// true.
//
//   std::jthread pass = update::spawn_updater();   // thread "tavro-upd", one pass
//   if (update::newer_update_staged()) ...         // show the button
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace tavro::update {

// Inside an application bundle.
inline constexpr const char* kMainExecutable = "Contents/MacOS/tavro";
inline constexpr const char* kAudioExecutable = "Contents/MacOS/tavro-sck-audio";

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The first three runs of ASCII digits; missing or overflowing ones are 0.
Version parse_version(std::string_view text);

// The cache folder's "update" folder, created when missing; nullopt without
// a home folder.
std::optional<std::filesystem::path> stage_dir();
// Empties the stage folder.
void clear_stage();
bool staged_app_exists();
std::optional<std::string> staged_version();
// A staged version newer than the running one, with its bundle.
bool newer_update_staged();

// Adds 0755 to a regular file's mode.
void make_executable(const std::filesystem::path& path);
// The path or its nearest ancestor named "*.app".
std::optional<std::filesystem::path> enclosing_app(const std::filesystem::path& path);
// folder/Tavro.app, else the first "*.app" folder in it.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& folder);

// The running program's path.
std::expected<std::filesystem::path, std::string> current_exe();

// The pass and the install exclude each other through this lock on the stage
// (a file beside the stage folder). Released when destroyed.
class StageLock {
 public:
  // wait: block until the other side is done; otherwise nullopt when held.
  static std::optional<StageLock> acquire(bool wait);
  StageLock(StageLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StageLock& operator=(StageLock&&) = delete;
  ~StageLock();

 private:
  explicit StageLock(int fd) : fd_(fd) {}
  int fd_;
};

// One pass with the running program at `running_exe` (which decides whether
// the incoming bundle's signer is compared with the running bundle's).
// Returns the failure text; success includes "nothing to do". A stop request
// cuts a download short and ends the pass before its next step ("stopped").
std::expected<void, std::string> updater_pass(const std::filesystem::path& running_exe, std::stop_token stop = {});

// The body of "tavro-upd": one pass, its failure logged as a warning (a
// stopped pass only at debug level).
void run_updater(std::stop_token stop = {});
// Starts run_updater on the thread "tavro-upd". Releasing the thread asks the
// pass to stop and waits for it: about a second within a transfer, longer
// only while an archive is being unpacked. Empty when the thread could not
// be started.
[[nodiscard]] std::jthread spawn_updater();

// Refuses what an archive must not bring: links that leave `root`, special
// files, setuid or setgid bits. The text names the member.
std::expected<void, std::string> check_extracted(const std::filesystem::path& root);

}  // namespace tavro::update
