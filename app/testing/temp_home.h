// A fresh HOME for one test, with the XDG variables cleared so every
// program folder falls under it; everything is restored and removed after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace tavro::testing {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/tavro-home-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      else saved_[v] = std::nullopt;
      ::unsetenv(v);
    }
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavro::testing
