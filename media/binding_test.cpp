// The capture-library binding as a process meets it: the probe program is
// copied into folder layouts made here and run with the environment each case
// names, so every case gets its own once-per-process binding.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tavro::media {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;  // the probe's one line
  std::string log;  // its log output
};

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro-binding-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "app" / "bin");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path bin() const { return root_ / "app" / "bin"; }
  fs::path app() const { return root_ / "app"; }

  void place(const char* library, const fs::path& where) { fs::copy_file(library, where); }

  // Runs the probe from bin/ with TAVRO_SCK_LIB set to `env` (unset when
  // empty), from the working directory `cwd`.
  Outcome run(const std::string& env = {}, const fs::path& cwd = "/") {
    fs::copy_file(TAVRO_BINDING_PROBE, bin() / "probe", fs::copy_options::overwrite_existing);
    const fs::path out = root_ / "out.txt", log = root_ / "log.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      if (env.empty()) {
        unsetenv("TAVRO_SCK_LIB");
      } else {
        setenv("TAVRO_SCK_LIB", env.c_str(), 1);
      }
      unsetenv("DISPLAY");
      if (chdir(cwd.c_str()) != 0) _exit(3);
      if (!freopen(out.c_str(), "w", stdout) || !freopen(log.c_str(), "w", stderr)) _exit(4);
      const std::string exe = (bin() / "probe").string();
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return {slurp(out), slurp(log)};
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static int count(const std::string& s, const std::string& needle) {
    int n = 0;
    for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
    return n;
  }

  fs::path root_;
};

constexpr const char* kBoth = "vt=1 i420=1 same=1 preview=1 rgb=1 encoder=VideoToolbox notes=2\n";
constexpr const char* kNone = "vt=0 i420=0 same=1 preview=0 rgb=0 encoder=SVT-AV1 notes=3\n";

TEST_F(Binding, FoundNextToTheExecutable) {
  place(TAVRO_SCK_LIBRARY, bin() / "libtavro_sck.so");
  const Outcome r = run();
  EXPECT_EQ(r.out, kBoth);
  EXPECT_EQ(r.log, "");
}

TEST_F(Binding, TheShortNameServesToo) {
  place(TAVRO_SCK_LIBRARY, bin() / "tavro_sck.so");
  EXPECT_EQ(run().out, kBoth);
}

TEST_F(Binding, OnlyTheEncodingBindingLooksInTheParentFolder) {
  place(TAVRO_SCK_LIBRARY, app() / "libtavro_sck.so");
  EXPECT_EQ(run().out, "vt=1 i420=1 same=1 preview=0 rgb=0 encoder=VideoToolbox notes=2\n");
}

TEST_F(Binding, ThroughTheEnvironment) {
  const fs::path elsewhere = root_ / "elsewhere.so";
  place(TAVRO_SCK_LIBRARY, elsewhere);
  EXPECT_EQ(run(elsewhere.string()).out, kBoth);
}

TEST_F(Binding, AnEnvironmentPathThatNamesNoFileLeavesTheSearchToTheExecutable) {
  place(TAVRO_SCK_LIBRARY, bin() / "libtavro_sck.so");
  EXPECT_EQ(run((root_ / "missing.so").string()).out, kBoth);
  EXPECT_EQ(run(root_.string()).out, kBoth) << "a folder";
}

TEST_F(Binding, ARelativeEnvironmentPathIsNotResolvedAgainstTheWorkingDirectory) {
  place(TAVRO_SCK_LIBRARY, root_ / "libtavro_sck.so");
  EXPECT_EQ(run("libtavro_sck.so", root_).out, kNone);
  EXPECT_EQ(run("./libtavro_sck.so", root_).out, kNone);
}

TEST_F(Binding, MissingLibraryIsNothingAndSilent) {
  const Outcome r = run();
  EXPECT_EQ(r.out, kNone);
  EXPECT_EQ(r.log, "");
}

TEST_F(Binding, ALibraryWithoutTheI420ExportsStillEncodes) {
  place(TAVRO_FAKE_SCK_NO_I420, bin() / "libtavro_sck.so");
  const Outcome r = run();
  EXPECT_EQ(r.out, "vt=1 i420=0 same=1 preview=1 rgb=0 encoder=VideoToolbox notes=2\n");
  EXPECT_EQ(r.log, "");
}

TEST_F(Binding, ALibraryWithoutAnEncodingExportIsRefusedWithOneWarning) {
  place(TAVRO_FAKE_SCK_NO_VT_STOP, bin() / "libtavro_sck.so");
  const Outcome r = run();
  EXPECT_EQ(r.out, "vt=0 i420=0 same=1 preview=1 rgb=0 encoder=SVT-AV1 notes=3\n");
  EXPECT_EQ(count(r.log, "dlsym tavro_vt_* symbols missing"), 1) << r.log;
  EXPECT_EQ(count(r.log, "tavro_media::vtenc"), 1) << r.log;
}

TEST_F(Binding, AFileThatDoesNotLoadIsWarnedAboutOncePerBinding) {
  std::ofstream(bin() / "libtavro_sck.so") << "not a library";
  const Outcome r = run();
  EXPECT_EQ(r.out, kNone);
  EXPECT_EQ(count(r.log, "dlopen sck for vtenc ("), 1) << r.log;
  EXPECT_EQ(count(r.log, "tavro_media::platform::macos::sck_video] dlopen sck ("), 1) << r.log;
}

}  // namespace
}  // namespace tavro::media
