// Opening a page hands it to xdg-open without waiting for it, and leaves no
// child of ours behind: xdg-open may wait for the browser it starts.
#include "app/open_url.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/paths.h"
#include "app/testing/temp_home.h"
#include "tests/support/scoped_env.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

TEST(OpenUrlTest, HandsTheTargetOverAndWaitsForNothing) {
  testing::TempHome home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  const fs::path got = home.path() / "got";
  // An xdg-open that records its argument and its process id, then stays
  // as a browser would.
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"$$ $1\" > \"" << got.string() << ".tmp\"\nmv \"" << got.string() << ".tmp\" \""
           << got.string() << "\"\nexec sleep 30\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_url("https://tavro.example/privacy"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (int i = 0; i < 500 && !fs::exists(got); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto line = paths::read_file(got);
  ASSERT_TRUE(line);
  const auto blank = line->find(' ');
  EXPECT_EQ(line->substr(blank + 1), "https://tavro.example/privacy\n");
  // It is not our child: nothing is left for us to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::kill(std::stoi(line->substr(0, blank)), SIGKILL);

  testing::ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_FALSE(open_url("https://tavro.example/privacy"));
}

}  // namespace
}  // namespace tavro
