/*
 * Brings a newer application bundle into the stage folder under the cache folder, ready for
 * installing. spawn_updater() starts a thread for run_updater(), which runs updater_pass() once
 * and logs its failure. The pass fetches the manifest, takes the StageLock and keeps it until it
 * returns. The archive goes through its checks in a fixed order: digest, gzip mark, member names,
 * unpacked tree, signer. Then the bundle moves to Tavro.app and the "version" file is written
 * last. The query functions read these two entries without taking the lock.
 */
#include "app/update/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/http.h"
#include "app/paths.h"
#include "app/process.h"
#include "app/update/macos.h"
#include "app/update/manifest.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/thread_name.h"

namespace tavro::update {

namespace {

namespace fs = std::filesystem;
constexpr const char* kLog = "tavro::update";
constexpr std::size_t kMaxArchiveBytes = std::size_t(1) << 30;
constexpr auto kDownloadTimeout = std::chrono::seconds(180);

// Only builds the path, so asking about the stage does not create it; stage_dir() does that.
std::optional<fs::path> stage_path() {
  auto cache = paths::cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "update";
}

// Call it straight after the failing call, before another one can overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Member names are refused before anything is written when they are
// absolute or climb out with "..". tar quotes unusual characters, so one
// name is one line.
std::expected<void, std::string> check_member_names(const fs::path& archive) {
  auto listing = process::run_output({"/usr/bin/tar", "--quoting-style=escape", "-tzf", archive.string()}, 16 << 20);
  if (!listing) return std::unexpected(listing.error());
  if (listing->status != 0) return std::unexpected("tar extract failed");
  for (auto name : base::split(listing->out, '\n')) {
    // The listing ends in a newline, which leaves an empty last piece, and front() below needs at
    // least one character.
    if (name.empty()) continue;
    bool climbs = false;
    // Compares whole components: "a/../b" is refused while "a..b/c" passes.
    for (auto part : base::split(name, '/')) climbs = climbs || part == "..";
    if (name.front() == '/' || climbs) return std::unexpected(fmt::format("unsafe archive member {}", name));
  }
  return {};
}

// Works on the text of the paths, so check_extracted() resolves both first. For root /s/extract,
// /s/extract/a gives "a", and /s/other gives "../other" and is refused.
bool inside(const fs::path& root, const fs::path& p) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::expected<void, std::string> download(const manifest::Asset& asset, const fs::path& archive,
                                          std::stop_token stop) {
  // O_TRUNC discards what an interrupted download left behind, and O_NOFOLLOW fails instead of
  // writing through a link at this name.
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text());
  // Fed while the data arrives, so the archive need not be read again for its digest.
  http::Sha256 sha;
  std::string write_error;
  http::Request request;
  request.url = asset.url;
  request.timeout = kDownloadTimeout;
  request.protocols = "https";
  // Redirects get the same limit, because updater_pass() looks only at the first address.
  request.redirect_protocols = "https";
  request.max_body = kMaxArchiveBytes;
  request.stop = std::move(stop);
  request.sink = [&](std::string_view chunk) {
    sha.update(chunk);
    // write() may take less than it was given: of 100 bytes with 60 written, the next round sends
    // the remaining 40. An interrupted call is repeated.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = n < 0 ? errno_text() : "short write";
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto response = http::perform(request, &write_error);
  // Closed before the response is examined, so no return leaks the descriptor. The result matters
  // because a delayed write error can surface here.
  bool closed = ::close(fd) == 0;
  if (!response) return std::unexpected(response.error().text);
  if (!closed) return std::unexpected(errno_text());
  auto digest = sha.hex();
  // The computed digest may differ from the manifest's in letter case only. On a real mismatch the
  // archive is deleted.
  if (!base::ascii_iequals(digest, asset.sha256)) {
    std::error_code ec;
    fs::remove(archive, ec);
    return std::unexpected(fmt::format("sha256 mismatch {}", digest));
  }
  return {};
}

bool is_gzip(const fs::path& archive) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2];
  // These two bytes open a gzip stream; a shorter file fails the count and is refused as well.
  bool ok = ::read(fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  ::close(fd);
  return ok;
}

}  // namespace

// Skips to the next digit, then takes the whole run. "v1.12.3-beta4" gives 1, 12, 3 and stops
// before the 4; "0.9" gives 0, 9, 0.
Version parse_version(std::string_view text) {
  uint32_t parts[3] = {0, 0, 0};
  int n = 0;
  for (std::size_t i = 0; i < text.size() && n < 3;) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    uint32_t v = 0;
    if (!base::parse_decimal(text.substr(i, j - i), v)) v = 0;
    parts[n++] = v;
    i = j;
  }
  return {parts[0], parts[1], parts[2]};
}

// Returns the path even if creating the folder failed; the caller notices at its next file
// operation.
std::optional<fs::path> stage_dir() {
  auto dir = stage_path();
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  return dir;
}

// Removes the folder itself and creates it again. updater_pass() calls this while it holds the
// StageLock.
void clear_stage() {
  auto dir = stage_path();
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
  fs::create_directories(*dir, ec);
}

bool staged_app_exists() {
  auto dir = stage_path();
  std::error_code ec;
  // Looks at the entry itself, so a link named Tavro.app does not count as a staged bundle.
  return dir && fs::is_directory(fs::symlink_status(*dir / "Tavro.app", ec));
}

std::optional<std::string> staged_version() {
  auto dir = stage_path();
  if (!dir) return std::nullopt;
  auto text = paths::read_file(*dir / "version", 4096);
  // An unreadable, wrongly encoded or blank file counts as no staged version.
  if (!text || !base::utf8::valid(*text)) return std::nullopt;
  auto t = base::utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool newer_update_staged() {
  auto v = staged_version();
  // The version alone is not enough: while a pass swaps bundles, Tavro.app is missing for a moment
  // and this gives false.
  return v && parse_version(*v) > parse_version(base::settings::kAppVersion) && staged_app_exists();
}

void make_executable(const fs::path& path) {
  struct stat st {};
  // chmod() follows links, so lstat() is used to leave links alone. Bits already set are kept:
  // 0664 becomes 0775.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::chmod(path.c_str(), (st.st_mode & 07777) | 0755);
}

// From /A/Tavro.app/Contents/MacOS/tavro this climbs to /A/Tavro.app. A folder named just ".app"
// does not match, as its dot comes first.
std::optional<fs::path> enclosing_app(const fs::path& path) {
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    auto name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") return p;
    // The root is its own parent, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> find_app_bundle(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder / "Tavro.app", ec))) return folder / "Tavro.app";
  // Directory order is unspecified, so with several candidates the choice is not fixed.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec so that one unreadable entry does not end the search.
    std::error_code entry_ec;
    if (it->path().extension() == ".app" && it->path().stem() != "" &&
        fs::is_directory(it->symlink_status(entry_ec)))
      return it->path();
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::optional<StageLock> StageLock::acquire(bool wait) {
  auto cache = paths::cache_dir();
  if (!cache) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*cache, ec);
  // The file lies beside the stage folder so that clear_stage() cannot delete it; otherwise a
  // second process could create and lock a new file while the old lock is held. O_CLOEXEC keeps
  // programs started by the pass from inheriting the lock.
  int fd = ::open((*cache / "update.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  int rc;
  // Without wait, a held lock makes flock() fail at once and the result is nullopt. A signal
  // merely repeats the call.
  while ((rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return StageLock(fd);
}

StageLock::~StageLock() {
  // Closing the descriptor gives up the flock. A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> check_extracted(const fs::path& root_in) {
  std::error_code ec;
  // Link targets are compared in resolved form, so the root needs the same treatment.
  auto root = fs::canonical(root_in, ec);
  if (ec) return std::unexpected(ec.message());
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto name = it->path().lexically_relative(root).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(fmt::format("unsafe archive member {}", name));
    if (S_ISLNK(st.st_mode)) {
      // Resolved for real, through every link on the way: a link may only
      // lead to something inside the archive.
      std::error_code link_ec;
      auto target = fs::weakly_canonical(it->path(), link_ec);
      if (link_ec || !inside(root, target))
        return std::unexpected(fmt::format("unsafe archive member {}: link leaves the archive", name));
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return std::unexpected(fmt::format("unsafe archive member {}: not a file or folder", name));
    } else if (st.st_mode & (S_ISUID | S_ISGID)) {
      return std::unexpected(fmt::format("unsafe archive member {}: setuid or setgid", name));
    }
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> updater_pass(const fs::path& running_exe, std::stop_token stop) {
  // Fetched before the lock is taken, so a slow server does not keep an install waiting.
  auto m = manifest::fetch_verified(stop);
  if (!m) return std::unexpected(m.error());
  if (stop.stop_requested()) return std::unexpected("stopped");
  // With wait set a held lock blocks here, so nullopt does not mean that it is busy.
  auto lock = StageLock::acquire(true);
  if (!lock) return std::unexpected("no cache dir");
  // Equal versions also land here: once 0.9.1 runs and the manifest says 0.9.1, the staged copy is
  // of no more use and is cleared.
  if (parse_version(m->version) <= parse_version(base::settings::kAppVersion)) {
    clear_stage();
    return {};
  }
  // Compares the text and not the parsed numbers, so "0.9.1-b" is staged again over "0.9.1"
  // although both parse as 0, 9, 1.
  if (staged_version() == m->version && staged_app_exists()) {
    TLOG_INFO(kLog, "update {} already staged", m->version);
    return {};
  }
  const auto& asset = m->macos_app ? m->macos_app : m->macos;
  if (!asset) return std::unexpected("no asset for this os");
  // The manifest is signed, but an empty digest would let any download
  // through, and plain http lets anyone on the way swap it.
  if (!base::ascii_lower(asset->url).starts_with("https://"))
    return std::unexpected("update asset must be fetched over https");
  if (asset->sha256.empty()) return std::unexpected("update asset has no sha256");
  TLOG_INFO(kLog, "downloading {} → {}", base::settings::kAppVersion, m->version);

  auto stage = stage_dir();
  if (!stage) return std::unexpected("no cache dir");
  auto archive = *stage / "Tavro.app.tar.gz";
  auto extract = *stage / "extract";
  std::error_code ec;
  // Leftovers of a failed pass must go, or find_app_bundle() could pick an old bundle.
  fs::remove_all(extract, ec);
  fs::create_directories(extract, ec);
  if (ec) return std::unexpected(ec.message());

  if (auto got = download(*asset, archive, stop); !got) return got;
  if (stop.stop_requested()) return std::unexpected("stopped");
  if (!is_gzip(archive)) return std::unexpected("macos update must be Tavro.app.tar.gz — install the signed app once");
  // Names are checked before tar writes anything; check_extracted() then covers what a name does
  // not show, such as link targets and mode bits.
  if (auto names = check_member_names(archive); !names) return names;
  // The two options leave the files with the user who runs the pass and apply the umask to their
  // modes.
  auto tar = process::run({"/usr/bin/tar", "--no-same-owner", "--no-same-permissions", "-xzf", archive.string(), "-C",
                       extract.string()});
  if (!tar) return std::unexpected(tar.error());
  if (*tar != 0) return std::unexpected("tar extract failed");
  if (auto safe = check_extracted(extract); !safe) {
    fs::remove_all(extract, ec);
    return safe;
  }
  auto incoming = find_app_bundle(extract);
  if (!incoming) return std::unexpected("tarball has no Tavro.app");
  // Compared while the bundle is still under "extract", before it reaches the place
  // staged_app_exists() looks at.
  if (auto running = enclosing_app(running_exe))
    if (auto same = macos::check_same_signer(*running, *incoming); !same) return same;
  // Modes are not part of the inventory in seal.cpp, so adding them leaves a seal intact.
  make_executable(*incoming / kMainExecutable);
  make_executable(*incoming / kAudioExecutable);

  // rename() cannot replace a folder that has contents, so the old bundle has to be removed first.
  fs::remove_all(*stage / "Tavro.app", ec);
  fs::rename(*incoming, *stage / "Tavro.app", ec);
  if (ec) return std::unexpected(ec.message());
  fs::remove_all(extract, ec);
  fs::remove(archive, ec);

  stage = stage_dir();
  if (!stage) return std::unexpected("no stage dir");
  // A pass that fails earlier leaves this file as it was, so the new version is not recorded as
  // staged.
  int fd = ::open((*stage / "version").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text());
  bool written = ::write(fd, m->version.data(), m->version.size()) == static_cast<ssize_t>(m->version.size());
  if (::close(fd) != 0 || !written) return std::unexpected(errno_text());
  TLOG_INFO(kLog, "update {} staged; titlebar will show Atualizar", m->version);
  return {};
}

void run_updater(std::stop_token stop) {
  auto exe = current_exe();
  auto pass = exe ? updater_pass(*exe, stop) : std::unexpected(exe.error());
  if (pass) return;
  // Cut short because the program is going away: nothing went wrong.
  if (stop.stop_requested()) TLOG_DEBUG(kLog, "update prefetch: {}", pass.error());
  else TLOG_WARN(kLog, "update prefetch: {}", pass.error());
}

std::jthread spawn_updater() {
  try {
    // Because the lambda takes a stop_token, jthread passes its own, and destroying the thread
    // object requests the stop and joins.
    return std::jthread([](std::stop_token stop) {
      platform::set_current_thread_name("tavro-upd");
      run_updater(std::move(stop));
    });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace tavro::update
