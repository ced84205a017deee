/*
 * Checks the library search, the generation choice and the binding one step at a time on made-up
 * inputs, and then the whole chain. Candidate lists and generations are compared as plain values,
 * and the loader is replaced by lambdas that record or pick a text. Binding runs on fake libraries
 * whose paths come from FAKE_SVTAV1 macros. Only the last test calls load_library(), so it alone
 * depends on the real environment and an installed library.
 */
#include "media/svtav1/ffi.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tavro::media::svtav1 {
namespace {

namespace fs = std::filesystem;

TEST(SvtAv1Candidates, ExecutableFolderEnvironmentSystemThenBareNames) {
  SearchPlaces places{fs::path("/opt/tavro/bin/tavro"), std::nullopt, std::nullopt};
  auto list = candidate_list(places);
  const std::size_t names = std::size(kLibraryNames);
  // With four names this is 16 entries beside the executable, 12 in the three system folders and 4
  // bare names, 32 in all.
  ASSERT_EQ(list.size(), names * 4 + names * 3 + names);
  EXPECT_EQ(list[0], "/opt/tavro/bin/libSvtAv1Enc.4.dylib");
  EXPECT_EQ(list[1], "/opt/tavro/bin/../Frameworks/libSvtAv1Enc.4.dylib");
  EXPECT_EQ(list[2], "/opt/tavro/bin/../Frameworks/gst/libSvtAv1Enc.4.dylib");
  EXPECT_EQ(list[3], "/opt/tavro/bin/../Resources/gstreamer/lib/libSvtAv1Enc.4.dylib");
  // The fifth entry is the second name back in the first folder, which shows that the name is the
  // outer loop here.
  EXPECT_EQ(list[4], "/opt/tavro/bin/libSvtAv1Enc.2.dylib");
  EXPECT_EQ(list[names * 4], "/opt/homebrew/lib/libSvtAv1Enc.4.dylib");
  EXPECT_EQ(list[names * 4 + names], "/usr/local/lib/libSvtAv1Enc.4.dylib");
  EXPECT_EQ(list.back(), "libSvtAv1Enc.so.1");
  // No walk up to the root and no form the loader would resolve against the
  // working folder.
  for (const auto& c : list) {
    EXPECT_EQ(c.find("vendor/gstreamer-mac"), std::string::npos) << c;
    EXPECT_EQ(c.find("@executable_path"), std::string::npos) << c;
  }
}

// Empty pieces, and relative ones, which would name another folder in every
// working directory, are skipped.
TEST(SvtAv1Candidates, EnvironmentFoldersSplitAtColonsSkippingEmptyAndRelativePieces) {
  // The first value leaves /gst/a and /gst/b, the second only /fb. With no executable set, their
  // entries start at index 0.
  SearchPlaces places{std::nullopt, std::string("/gst/a::gst:/gst/b:./x"), std::string(":/fb:..:lib")};
  auto list = candidate_list(places);
  // Three folders, two places each and four names make 24 entries; the system folders behind them
  // are left out of the comparison.
  std::vector<std::string> env(list.begin(), list.begin() + 3 * 2 * std::size(kLibraryNames));
  std::vector<std::string> expected;
  for (const char* folder : {"/gst/a", "/gst/b", "/fb"})
    for (std::string_view n : kLibraryNames) {
      expected.push_back(std::string(folder) + "/" + std::string(n));
      expected.push_back(std::string(folder) + "/lib/" + std::string(n));
    }
  EXPECT_EQ(env, expected);
}

// The recording loader refuses everything, so load_first() walks the whole list and asked shows
// exactly which texts passed its checks.
TEST(SvtAv1Candidates, OnlyExistingRegularFilesAndBareNamesReachTheLoader) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("svtav1_ffi_" + std::to_string(getpid()));
  // A directory with a library-like name: it exists but is not a regular file, so it must be
  // passed over.
  fs::create_directories(dir / "folder.so");
  std::ofstream(dir / "real.so") << "x";
  fs::create_symlink(dir / "real.so", dir / "link.so");

  std::vector<std::string> asked;
  Loader loader = [&](const std::string& t) -> void* {
    asked.push_back(t);
    return nullptr;
  };
  // Put together from pieces because a string built from one literal would end at the NUL.
  std::string nul_text = std::string("libnul") + '\0' + ".so";
  auto r = load_first({(dir / "folder.so").string(), (dir / "missing.so").string(), (dir / "real.so").string(),
                       (dir / "link.so").string(), "libNotAnywhere.so", nul_text},
                      loader);
  EXPECT_FALSE(r);
  EXPECT_EQ(asked, (std::vector<std::string>{(dir / "real.so").string(), (dir / "link.so").string(),
                                             "libNotAnywhere.so"}));

  // Its address serves as a non-null handle that is only compared, never opened or read.
  int token = 0;
  Loader second = [&](const std::string& t) -> void* { return t == "libB" ? &token : nullptr; };
  auto hit = load_first({"libA", "libB", "libC"}, second);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->candidate, "libB");
  fs::remove_all(dir);
}

// The expected pair is the v4 flag, then the v1 flag. Several rows set the two sources against
// each other: "2.3.0" with a ".4.dylib" name gives neither flag, since the text reads and the name
// is not asked.
TEST(SvtAv1Generation, FromVersionTextThenFileName) {
  struct Case {
    const char* version;
    const char* file;
    Generation expected;
  } cases[] = {
      {"2.3.0", "libSvtAv1Enc.4.dylib", {false, false}},
      {"v2.3.0", "x", {false, false}},
      {"4.0.1", "libSvtAv1Enc.dylib", {true, false}},
      {"vv10.1", "x", {true, false}},
      {"+4.0", "x", {true, false}},
      {"v1.4.1", "x", {false, true}},
      {"0.9.0", "x", {false, true}},
      {"4", "x", {true, false}},
      // Unreadable or absent: the file name decides.
      {"x4.0", "libSvtAv1Enc.4.dylib", {true, false}},
      {"v4-rc.0", "libSvtAv1Enc.dylib", {false, false}},
      {"", "SvtAv1Enc-4.dll", {true, false}},
      {"v", "/usr/lib/libSvtAv1Enc.so.1", {false, true}},
      {nullptr, "libSvtAv1Enc.so.1.4.1", {false, true}},
      {nullptr, "libSvtAv1Enc.so.10", {false, false}},
      {nullptr, "libSvtAv1Enc.dylib", {false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_generation(c.version, c.file), c.expected) << (c.version ? c.version : "(null)") << " " << c.file;
}

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result; on failure the
// caller receives the null handle. Handles are not closed, so the bound pointers stay valid.
void* open_fake(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(h, nullptr) << dlerror();
  return h;
}

TEST(SvtAv1Binding, LibraryShapes) {
  {
    base::log::Capture logs;
    // Without a version function the file name alone must give the version 4 layout, and the gap
    // must not be logged, as that entry is optional.
    auto api = bind_library(open_fake(FAKE_SVTAV1_NO_VERSION), "libSvtAv1Enc.4.dylib");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->svt_av1_get_version, nullptr);
    EXPECT_TRUE(api->v4_layout);
    EXPECT_NE(api->svt_av1_enc_deinit_handle, nullptr);
    EXPECT_EQ(logs.count("svtav1:"), 0u);
  }
  {
    auto api = bind_library(open_fake(FAKE_SVTAV1_FULL_V2), "libSvtAv1Enc.4.dylib");
    ASSERT_TRUE(api);
    EXPECT_FALSE(api->v4_layout);  // the version text wins over the file name
    EXPECT_FALSE(api->v1_layout);
  }
  {
    base::log::Capture logs;
    auto api = bind_library(open_fake(FAKE_SVTAV1_NO_GET_PACKET), "x");
    EXPECT_FALSE(api);
    auto lines = logs.lines();
    // Exactly one line: binding stops at the first missing name.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("svtav1: missing symbol svt_av1_enc_get_packet"), std::string::npos) << lines[0];
  }
}

TEST(SvtAv1Binding, ProcessWideBindingIsMadeOnceAndFindsTheInstalledLibrary) {
  // Each thread writes its own slot and both are joined before the slots are read, so no lock is
  // needed.
  const SvtAv1Api* seen[2] = {};
  std::thread a([&] { seen[0] = load_library(); });
  std::thread b([&] { seen[1] = load_library(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_NE(seen[0], nullptr) << "libSvtAv1Enc.so.1 is installed by scripts/setup";
  // Debian's library is version 1.
  EXPECT_TRUE(seen[0]->v1_layout);
  EXPECT_FALSE(seen[0]->v4_layout);
  // A call after the race must return the same address, not just an equal table.
  EXPECT_EQ(load_library(), seen[0]);
}

}  // namespace
}  // namespace tavro::media::svtav1
