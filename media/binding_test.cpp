// The capture-library binding as a process meets it: the probe program is
// copied into folder layouts made here and run with the environment each case
// names, so every case gets its own once-per-process binding.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;

  // Runs the binding probe from bin/ with TAVRO_SCK_LIB set to `env` (unset
  // when empty), from the working directory `cwd`.
  Outcome run(const std::string& env = {}, const fs::path& cwd = "/") {
    return launch(TAVRO_BINDING_PROBE, {{"TAVRO_SCK_LIB", env.empty() ? std::nullopt : std::optional(env)}}, cwd);
  }

  // Runs `program` from bin/ with the variables of `env` set (or unset, for
  // none), from the working directory `cwd`.
  Outcome launch(const char* program, const Env& env, const fs::path& cwd = "/") {
    fs::copy_file(program, bin() / "probe", fs::copy_options::overwrite_existing);
    const fs::path out = root_ / "out.txt", log = root_ / "log.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      for (const auto& [name, value] : env) {
        if (value) {
          setenv(name, value->c_str(), 1);
        } else {
          unsetenv(name);
        }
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

// The video pipeline's start when neither the hardware path nor the AV1
// library can serve, so that both of its failure texts are seen. The AV1
// library is hidden the way a user can: a library of its name that lacks an
// entry point, in a folder of the search settings, is found before the
// system's and leaves AV1 unavailable.
class VideoPipeline : public Binding {
 protected:
  fs::path hidden_av1() {
    const fs::path folder = root_ / "gst";
    fs::create_directories(folder / "lib");
    place(FAKE_SVTAV1_NO_GET_PACKET, folder / "lib" / "libSvtAv1Enc.so.1");
    return folder;
  }
};

TEST_F(VideoPipeline, WithoutTheLibraryOrAv1NothingStarts) {
  const std::string gst = hidden_av1().string();
  const fs::path failing_sck = root_ / "failing_sck.so";
  place(TAVRO_FAKE_SCK_NO_I420, failing_sck);  // its encoder never starts
  struct Case {
    const char* name;
    Env env;
    const char* out;
  } cases[] = {
      {"no capture library, AV1 hidden by TAVRO_GST_ROOT",
       {{"TAVRO_SCK_LIB", std::nullopt}, {"TAVRO_GST_ROOT", gst}, {"DYLD_FALLBACK_LIBRARY_PATH", std::nullopt}},
       "error libtavro_sck.dylib (VideoToolbox) not available\n"},
      {"the encoder does not start, AV1 hidden by DYLD_FALLBACK_LIBRARY_PATH",
       {{"TAVRO_SCK_LIB", failing_sck.string()}, {"TAVRO_GST_ROOT", std::nullopt}, {"DYLD_FALLBACK_LIBRARY_PATH", gst}},
       "error VTCompressionSession / ScreenCaptureKit failed to start\n"},
      {"the encoder does not start, AV1 found",
       {{"TAVRO_SCK_LIB", failing_sck.string()},
        {"TAVRO_GST_ROOT", std::nullopt},
        {"DYLD_FALLBACK_LIBRARY_PATH", std::nullopt}},
       "started AV1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = launch(TAVRO_PIPELINE_START_PROBE, c.env);
    EXPECT_EQ(r.out, c.out) << r.log;
    const bool hidden = std::string_view(c.out).starts_with("error");
    EXPECT_EQ(count(r.log, "svtav1: missing symbol svt_av1_enc_get_packet"), hidden ? 1 : 0) << r.log;
    EXPECT_EQ(count(r.log, "falling back to SVT-AV1"), hidden ? 0 : 1) << r.log;
  }
}

}  // namespace
}  // namespace tavro::media
