/*
 * Exercises the folder choice and the rotation against real files and environment variables.
 * Folders are temporary and removed afterwards; the environment test changes process-wide state
 * and puts it back at the end.
 */
#include "app/diag.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace tavro::diag {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tavro-diag-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Truncates the file and fills it in chunks of up to 1 MiB, so n is the exact final size.
void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream f(p, std::ios::binary);
  std::string chunk(1 << 20, 'x');
  while (n) {
    std::size_t k = std::min(n, chunk.size());
    f.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

TEST(Diag, RotatesOnlyFilesAboveTheLimit) {
  TempDir t;
  fs::path dir = t.path / "a" / "logs";
  auto file = prepare_log_file(dir, "tavro");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir / "tavro.log");
  EXPECT_TRUE(fs::is_directory(dir));

  // Exactly at the limit nothing moves; the next step adds one byte to cross it.
  write_bytes(*file, kRotateAbove);
  prepare_log_file(dir, "tavro");
  EXPECT_FALSE(fs::exists(dir / "tavro.log.1"));

  write_bytes(*file, kRotateAbove + 1);
  write_bytes(dir / "tavro.log.1", 10);  // an older rotation is replaced
  prepare_log_file(dir, "tavro");
  EXPECT_FALSE(fs::exists(dir / "tavro.log"));
  EXPECT_EQ(fs::file_size(dir / "tavro.log.1"), kRotateAbove + 1);
}

TEST(Diag, NoFolderNoFile) {
  TempDir t;
  // A plain file where a parent folder is needed makes create_directories fail.
  write_bytes(t.path / "blocker", 1);
  EXPECT_FALSE(prepare_log_file(t.path / "blocker" / "logs", "tavro"));
}

TEST(Diag, LogDirFollowsXdg) {
  const char* old_state = getenv("XDG_STATE_HOME");
  const char* old_home = getenv("HOME");
  // Copied because the pointers from getenv may go stale once setenv runs.
  std::string saved_state = old_state ? old_state : "", saved_home = old_home ? old_home : "";
  setenv("XDG_STATE_HOME", "/x/state", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(log_dir(), fs::path("/x/state/tavro/logs"));
  setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(log_dir(), fs::path("/home/u/.local/state/tavro/logs"));
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(log_dir());
  // Both are unset by now, so a variable that was absent before stays absent.
  if (old_state) setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace tavro::diag
