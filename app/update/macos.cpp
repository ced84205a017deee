/*
 * Swaps the running bundle for the staged one, starts the new program and ends this process.
 * install_staged lets one install run at a time and checks that a newer version is staged; install
 * then takes the stage lock, checks the signer, copies the bundle beside the target, checks the
 * copy and exchanges the two by renaming. Errors travel up as text and are logged in
 * install_staged. Finding the executable, renaming, launching and exiting go through InstallHooks.
 */
#include "app/update/macos.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/process.h"
#include "app/update/seal.h"
#include "app/update/update.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"

namespace tavro::update::macos {

namespace {

namespace fs = std::filesystem;
constexpr const char* kLog = "tavro::update";

// Set on entry to install_staged and cleared on its later return paths; a path that left it set
// would block further installs in this process.
std::atomic<bool> g_installing{false};

// Both parts must appear in the requirement: a certificate root and the application's own
// identifier.
bool stable_signed(std::string_view requirement) {
  return requirement.find("certificate root") != std::string_view::npos &&
         requirement.find(base::settings::kBundleId) != std::string_view::npos;
}

// Copies a bundle as it is: files with their modes, links as links.
std::expected<void, std::string> copy_bundle(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Without an overwrite option this reports an error when a destination file exists, so install
  // clears the destination first.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// A failure before the first rename leaves the running bundle where it was. A failed launch is
// different: it is reported after the new bundle is in place and the stage cleared.
std::expected<void, std::string> install(const InstallHooks& hooks) {
  auto exe = hooks.current_exe();
  if (!exe) return std::unexpected(exe.error());
  auto running = enclosing_app(*exe);
  if (!running)
    return std::unexpected(fmt::format("not running from Tavro.app ({}); install the signed app once", exe->string()));
  // Linux has no translocated copies: the running bundle is the one replaced.
  const fs::path target = *running;

  if (!stage_dir()) return std::unexpected("no staged Tavro.app");
  auto lock = StageLock::acquire(false);
  if (!lock) return std::unexpected("an update is being staged; try again");
  // Asked again under the lock, since the stage may have changed between the first look and the
  // lock.
  auto stage = stage_dir();
  std::error_code ec;
  // symlink_status does not follow links, so a link named Tavro.app is not taken for a directory.
  if (!stage || !fs::is_directory(fs::symlink_status(*stage / "Tavro.app", ec)))
    return std::unexpected("no staged Tavro.app");
  auto staged = *stage / "Tavro.app";
  if (auto same = check_same_signer(*running, staged); !same) return same;

  auto parent = target.parent_path();
  if (parent.empty()) return std::unexpected("app has no parent directory");
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  auto name = target.filename().string();
  if (name.empty()) return std::unexpected("app has no name");
  // Both names are siblings of the target, as in Tavro.app.new and Tavro.app.bak, because a rename
  // cannot cross filesystems.
  auto fresh = parent / (name + ".new");
  auto bak = parent / (name + ".bak");
  // Leftovers of an earlier attempt would make the copy, or the rename to the backup name, fail.
  fs::remove_all(fresh, ec);
  fs::remove_all(bak, ec);

  if (!copy_bundle(staged, fresh)) {
    fs::remove_all(fresh, ec);
    return std::unexpected("ditto of new Tavro.app failed");
  }
  // The copy must still be what was checked: the stage is the user's to write.
  if (auto same = check_same_signer(*running, fresh); !same) {
    fs::remove_all(fresh, ec);
    return same;
  }
  if (fs::exists(fs::symlink_status(target, ec))) {
    // The old bundle has to move first, since a rename cannot replace a directory that has
    // content.
    hooks.rename(target, bak, ec);
    if (ec) {
      // The message is saved before remove_all reuses ec and overwrites the cause.
      auto text = ec.message();
      fs::remove_all(fresh, ec);
      return std::unexpected(fmt::format("could not move live app aside: {}", text));
    }
  }
  hooks.rename(fresh, target, ec);
  if (ec) {
    auto text = ec.message();
    std::error_code ignore;
    // Puts the old bundle back if the new one could not take its place. The separate error code
    // keeps this step from disturbing the reported cause.
    if (fs::exists(fs::symlink_status(bak, ignore))) hooks.rename(bak, target, ignore);
    fs::remove_all(fresh, ignore);
    return std::unexpected(fmt::format("could not install new app: {}", text));
  }
  // This process still runs from the old bundle, so its removal is left to a later process.
  if (fs::exists(fs::symlink_status(bak, ec))) remove_later(bak);
  clear_stage();
  if (auto launched = hooks.launch(target); !launched) return launched;
  hooks.exit();
  return {};
}

}  // namespace

std::expected<std::string, std::string> designated_requirement(const fs::path& bundle) {
  auto sealed = seal::verify(bundle);
  if (!sealed) return std::unexpected(fmt::format("code seal of {}: {}", bundle.string(), sealed.error()));
  return seal::requirement_text(*sealed);
}

// For certificate root = H"AB12" this gives "ab12". The lower case lets check_same_signer compare
// hashes with a plain ==. A clause without its closing quote gives nothing.
std::optional<std::string> certificate_root(std::string_view requirement) {
  constexpr std::string_view kClause = "certificate root = H\"";
  auto at = requirement.find(kClause);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + kClause.size();
  auto end = requirement.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return base::ascii_lower(requirement.substr(start, end - start));
}

std::expected<void, std::string> check_same_signer(const fs::path& running, const fs::path& incoming) {
  auto r_in = designated_requirement(incoming);
  if (!r_in) return std::unexpected(r_in.error());
  if (!stable_signed(*r_in))
    return std::unexpected(fmt::format("incoming app is not stable-signed (need identifier {} + certificate root): {}",
                                       base::settings::kBundleId, *r_in));
  auto r_run = designated_requirement(running);
  // A running bundle without a stable signature offers no root to compare, so the incoming
  // bundle's own check decides.
  if (!r_run || !stable_signed(*r_run)) return {};
  auto root_run = certificate_root(*r_run);
  if (!root_run) return {};
  auto root_in = certificate_root(*r_in);
  if (!root_in || *root_in != *root_run)
    return std::unexpected("incoming app is signed with a different certificate; refusing update");
  return {};
}

// The word "sh" fills $0, so the folder arrives as $1; the quotes keep spaces together and -- ends
// the options. If the spawn fails the folder stays, and the next install to the same target clears
// it.
void remove_later(const fs::path& folder) {
  // The path travels as an argument, never inside the command text.
  (void)process::spawn_detached({"/bin/sh", "-c", "sleep 2; exec /bin/rm -rf -- \"$1\"", "sh", folder.string()});
}

InstallHooks default_hooks() {
  InstallHooks h;
  h.current_exe = [] { return update::current_exe(); };
  h.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); };
  h.launch = [](const fs::path& bundle) { return process::spawn_detached({(bundle / kMainExecutable).string()}); };
  h.exit = [] {
    // _Exit runs no exit handlers or static destructors and need not flush stdio, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  return h;
}

void install_staged() { install_staged(default_hooks()); }

void install_staged(const InstallHooks& hooks) {
  // exchange returns the old value: the first caller sees false and goes on, an overlapping one
  // sees true and leaves without touching the flag.
  if (g_installing.exchange(true)) return;
  if (!newer_update_staged()) {
    g_installing = false;
    return;
  }
  TLOG_INFO(kLog, "installing {}", staged_version().value_or(""));
  if (auto done = install(hooks); !done) {
    TLOG_WARN(kLog, "update apply failed: {}", done.error());
    g_installing = false;
    return;
  }
  // With an exit hook that returns (tests), the next click may install again.
  g_installing = false;
}

}  // namespace tavro::update::macos
