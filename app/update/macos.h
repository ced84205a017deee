// Installing a staged update, and the signer check that staging and
// installing apply to an incoming bundle.
//
// The designated requirement of a bundle is the text its seal gives
// (app/update/seal.h): identifier "<id>" and certificate root = H"<hash>".
// A bundle without a valid seal has none.
//
//   update::macos::install_staged();   // the "Atualizar" click: exits the process on success
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavro::update::macos {

std::expected<std::string, std::string> designated_requirement(const std::filesystem::path& bundle);

// The hash of the first `certificate root = H"..."` clause, lower case.
std::optional<std::string> certificate_root(std::string_view requirement);

// Accepts the incoming bundle only when it is sealed with the application's
// identifier and, when the running bundle is sealed too, by the same key.
std::expected<void, std::string> check_same_signer(const std::filesystem::path& running,
                                                   const std::filesystem::path& incoming);

// What the install does to the outside world, replaceable by tests.
struct InstallHooks {
  // The running program; by default /proc/self/exe.
  std::function<std::expected<std::filesystem::path, std::string>()> current_exe;
  // Moves a folder; by default std::filesystem::rename.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)> rename;
  // Starts the new program (not waited for); by default its main executable.
  std::function<std::expected<void, std::string>(const std::filesystem::path& bundle)> launch;
  // Ends this process; by default at once with status 0.
  std::function<void()> exit;
};

InstallHooks default_hooks();

// The "Atualizar" click's work, on the UI thread. A second call while one
// runs, or with no newer staged version, does nothing.
void install_staged();
void install_staged(const InstallHooks& hooks);

// Removes a folder two seconds from now, from a process that outlives this one.
void remove_later(const std::filesystem::path& folder);

}  // namespace tavro::update::macos
