/*
 * Tests the executable lookup, the chat process filter, the standard error buffer and the whole
 * pipeline over a fake capture executable. The first three work on values and files built in the
 * test; the fixture points TAVRO_SCK_AUDIO at the fake, whose behaviour FAKE_SCK_AUDIO_MODE
 * selects. A pipeline test starts it, drains packets until the channel closes, then checks the
 * process and the log. Environment and working folder belong to the whole process, so the tests
 * rely on running one at a time. Waits for packets and log lines have a time limit, so a fault
 * shows up as a failure and not as a hang.
 */
#include "media/audio.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

extern char** environ;

namespace tavro::media::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id and a clock reading make the name, so concurrent runs of the test do not share a
// folder.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tavro_audio_" + std::to_string(getpid()) + "_" +
                                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// The lookup judges a file by type and permission alone, so the content does not matter.
void make_file(const fs::path& p, bool executable) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AudioExecutable, SearchOrderAndPathEntries) {
  TempDir t;
  fs::create_directories(t.path / "env_folder");
  fs::create_directories(t.path / "exe" );
  fs::create_directories(t.path / "bin1");
  fs::create_directories(t.path / "bin2");
  fs::create_directories(t.path / "rel");
  make_file(t.path / "own", true);
  make_file(t.path / "bin1" / "tavro-sck-audio", false);  // not executable
  make_file(t.path / "bin2" / "tavro-sck-audio", true);
  make_file(t.path / "rel" / "tavro-sck-audio", true);
  // Holds a relative entry, a folder whose file cannot be executed, an empty entry and a good
  // folder, in that order. A correct search passes over three and answers with bin2.
  const std::string path = "rel:" + (t.path / "bin1").string() + "::" + (t.path / "bin2").string();
  fs::current_path(t.path);  // "rel" would be found if relative entries counted

  struct Case {
    const char* what;
    ExecutableSearch search;
    std::optional<fs::path> expected;
  } cases[] = {
      {"own file", {(t.path / "own").string(), t.path / "exe", path}, t.path / "own"},
      {"a folder falls through to PATH", {(t.path / "env_folder").string(), t.path / "exe", path},
       t.path / "bin2" / "tavro-sck-audio"},
      {"a missing file too", {(t.path / "nope").string(), std::nullopt, path}, t.path / "bin2" / "tavro-sck-audio"},
      {"relative PATH entries are not searched", {std::nullopt, std::nullopt, std::string("rel:.")}, std::nullopt},
      {"nothing anywhere", {std::nullopt, t.path / "exe", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_capture_executable(c.search), c.expected) << c.what;

  make_file(t.path / "exe" / "tavro-sck-audio", false);  // beside the program: a regular file is enough
  // The program's folder wins over PATH, although bin2 holds an executable file and this one is
  // not executable.
  EXPECT_EQ(find_capture_executable({std::nullopt, t.path / "exe", path}), t.path / "exe" / "tavro-sck-audio");
  // Leaves the temporary folder before its destructor removes it, so later tests do not run in a
  // deleted working folder.
  fs::current_path("/");
}

TEST(AudioExclusions, ChatProcessesAndArguments) {
  std::vector<std::pair<pid_t, std::string>> procs = {
      {12, "/usr/bin/bash"},
      {501, "/Applications/Discord.app/Contents/MacOS/Discord"},
      {600, "/Applications/DISCORD CANARY.APP/x"},
      {0, "/Applications/Discord.app/zero"},
      {650, "/Applications/Discord.app/\xFF"},  // not UTF-8: skipped
      {733, "/opt/Vesktop.app/bin/vesktop"},
  };
  auto pids = chat_processes(procs);
  // 12 matches no fragment, 0 is not a usable process id and 650 has an invalid path. 600 is found
  // because the path is lower-cased before the comparison.
  EXPECT_EQ(pids, (std::vector<pid_t>{501, 600, 733}));
  EXPECT_EQ(exclusion_arguments({501, 733}),
            (std::vector<std::string>{"--exclude-discord", "--exclude-pid", "501", "--exclude-pid", "733"}));
  EXPECT_EQ(exclusion_arguments({}), (std::vector<std::string>{"--exclude-discord"}));
  // This process shows up in the real list with its own path.
  bool self = false;
  // Depends on the file name of the test binary; renaming it makes this check fail.
  for (const auto& [pid, p] : running_processes()) self |= pid == getpid() && p.ends_with("media_audio_test");
  EXPECT_TRUE(self);
}

TEST(AudioStderr, TailBufferKeepsTheLatestBytesAndWholeCharacters) {
  TailBuffer t(8);
  t.append("abc");
  EXPECT_EQ(t.text(), "abc");
  t.append("d\xC3\xA9" "fghi");  // 10 bytes in all: "ab" dropped
  EXPECT_EQ(t.dropped(), 2u);
  EXPECT_EQ(t.text(), "cd\xC3\xA9" "fghi");
  t.append("jkl");  // cuts into the two-byte character: its tail is dropped too
  // The buffer held 8 bytes, so 3 more make 11 and cut "c", "d" and the first byte of the accented
  // letter: 2 + 3 = 5. Its second byte is still stored but left out of the text, which is why 7
  // characters remain and the count stays at 5.
  EXPECT_EQ(t.dropped(), 5u);
  EXPECT_EQ(t.text(), "fghijkl");
}

// Runs the pipeline over the fake capture executable.
class AudioPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would otherwise choose another source than the default.
    unsetenv("TAVRO_AUDIO");
    setenv("TAVRO_SCK_AUDIO", FAKE_SCK_AUDIO, 1);
  }
  void TearDown() override {
    unsetenv("TAVRO_SCK_AUDIO");
    unsetenv("FAKE_SCK_AUDIO_MODE");
  }
  // The mode must be set before spawn, since the child receives its environment when it starts. A
  // failure is recorded here and gives null, so callers assert on the result before using it.
  std::unique_ptr<AudioPipeline> start(const char* mode) {
    setenv("FAKE_SCK_AUDIO_MODE", mode, 1);
    auto p = AudioPipeline::spawn(false);
    EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
    return p ? std::move(*p) : nullptr;
  }
  // Every packet until the channel ends (bounded, so a fault cannot hang the test).
  static std::vector<EncodedFrame> drain(AudioPipeline& p, std::size_t at_most = 1000) {
    std::vector<EncodedFrame> out;
    while (out.size() < at_most) {
      auto f = p.packets().pop_blocking_for(10s);
      if (!f) {
        // Closed is the regular end of the channel; a different error means the 10 s ran out.
        EXPECT_EQ(f.error(), base::PopError::Closed) << "no packet and no end within 10 s";
        break;
      }
      out.push_back(std::move(*f));
    }
    return out;
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
  // ESRCH shows that the process was reaped and not merely that it ended.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Waits (bounded) for a log line holding `needle`.
  static bool logged(const base::log::Capture& logs, std::string_view needle) {
    // At most 1000 waits of 10 ms, about 10 s. The log line comes from another thread, so it may
    // appear after the packets have ended.
    for (int i = 0; i < 1000 && logs.count(needle) == 0; ++i) std::this_thread::sleep_for(10ms);
    return logs.count(needle) > 0;
  }
};

TEST_F(AudioPipelineTest, SourceSelection) {
  struct Case {
    const char* value;
    std::string error;
  } cases[] = {
      {"loop", "wasapi loopback: loopback pcm is Windows-only"},
      {"loopback", "no in-process audio source for s16le=loopback (the ffmpeg capture branch is gone)"},
      {"SCK", "no in-process audio source for s16le=SCK (the ffmpeg capture branch is gone)"},
  };
  // "loop" has a message of its own. "SCK" is refused because the comparison with "sck" is
  // case-sensitive.
  for (const auto& c : cases) {
    setenv("TAVRO_AUDIO", c.value, 1);
    auto p = AudioPipeline::spawn(false);
    ASSERT_FALSE(p) << c.value;
    EXPECT_EQ(p.error().to_string(), c.error);
  }
  unsetenv("TAVRO_AUDIO");
  setenv("TAVRO_SCK_AUDIO", "/nonexistent/tavro-sck-audio", 1);
  // Copied into a string, because the setenv below may invalidate the pointer from getenv. PATH is
  // put back before the assertion, which would leave the test early on failure.
  std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto p = AudioPipeline::spawn(false);
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "tavro-sck-audio missing (rebuild the Mac app)");
}

TEST_F(AudioPipelineTest, WholeBlocksBecomeTwentyMillisecondOpusPackets) {
  auto p = start("partial");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source(), "sck");
  auto packets = drain(*p);
  // Ten blocks of 3840 bytes are 38400; read_block reports the shorter remainder as the end of
  // data.
  ASSERT_EQ(packets.size(), 10u) << "the last 100 bytes make no packet";
  for (const auto& f : packets) {
    // The encoder thread fills in duration, data and keyframe; the other fields are expected to
    // keep their defaults.
    EXPECT_FALSE(f.pts);
    EXPECT_EQ(f.duration, 20ms);
    EXPECT_TRUE(f.keyframe);
    EXPECT_FALSE(f.spare_flag);
    EXPECT_FALSE(f.non_reference);
    EXPECT_GT(f.data.size(), 0u);
    EXPECT_LE(f.data.size(), kMaxPacketBytes);
  }
  pid_t pid = p->child_pid();
  p.reset();
  // No polling is needed here: the destructor waits for the process before it returns.
  EXPECT_TRUE(gone(pid)) << "capture process not reaped";
}

TEST_F(AudioPipelineTest, CaptureProcessEndsOrFailsToWrite) {
  for (const char* mode : {"exit", "silent"}) {
    auto p = start(mode);
    ASSERT_TRUE(p);
    pid_t pid = p->child_pid();
    // A copy of the receiver outlives the pipeline, so the end of the channel can still be
    // observed after the reset.
    auto rx = p->packets();
    // Only this mode is drained. A process that keeps running without output would hold drain
    // until its timeout and fail the test.
    if (std::string_view(mode) == "exit") {
      EXPECT_TRUE(drain(*p).empty());
    }
    // Dropping kills a process that still runs and reaps either kind.
    p.reset();
    EXPECT_TRUE(gone(pid)) << mode;
    // The encoder thread was joined by the reset and has dropped its sender, so Closed should come
    // at once.
    auto end = rx.pop_blocking_for(10s);
    ASSERT_FALSE(end) << mode;
    EXPECT_EQ(end.error(), base::PopError::Closed) << mode;
  }
}

// A capture process that ends on its own (no sound server, say) is reaped
// by the pipeline at once, not left a zombie until the live stops.
TEST_F(AudioPipelineTest, CaptureProcessThatEndsEarlyIsReapedAtOnce) {
  struct Case {
    const char* mode;
    std::size_t packets;
    int exit_code;
  } cases[] = {{"exit", 0, 0}, {"partial", 10, 0}, {"fail", 0, 1}};
  for (const auto& c : cases) {
    auto p = start(c.mode);
    ASSERT_TRUE(p) << c.mode;
    const pid_t pid = p->child_pid();
    EXPECT_EQ(drain(*p).size(), c.packets) << c.mode << ": the channel ends";
    bool reaped = false;
    // The encoder closes the channel before it reaps, so the drain above can finish first and the
    // pid needs polling. The pipeline stays alive throughout, which rules out its destructor as
    // the one that reaped.
    for (int i = 0; i < 1000 && !(reaped = gone(pid)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reaped) << c.mode << ": still a zombie while the pipeline is held";
    // The reaping and the storing of the status happen under one lock, so once the pid is gone
    // this call waits for the status instead of finding it empty.
    auto status = p->exit_status();
    ASSERT_TRUE(status) << c.mode << ": the pipeline knows how its process ended";
    EXPECT_TRUE(WIFEXITED(*status)) << c.mode;
    // The raw wait status is not the exit code: on Linux an exit code of 1 is stored as 256, so
    // the macros are needed. A process killed by SIGKILL would fail the WIFEXITED check before
    // this.
    EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << c.mode;
  }
}

TEST_F(AudioPipelineTest, StandardErrorIsLoggedOnceWhenTheProcessEnds) {
  // Created before the pipeline, so that no log line is missed.
  base::log::Capture logs;
  auto p = start("lines");
  ASSERT_TRUE(p);
  // The lines were written before the block, so they wait in the pipe now.
  ASSERT_TRUE(p->packets().pop_blocking_for(10s));
  EXPECT_EQ(logs.count("sck-audio:"), 0u) << "nothing is logged while the process runs";
  // Killing the child closes its end of the pipe, which is what makes the reader thread log the
  // collected text.
  p.reset();
  ASSERT_TRUE(logged(logs, "sck-audio:"));
  EXPECT_EQ(logs.count("sck-audio: first line"), 1u);
  EXPECT_EQ(logs.count("second line"), 1u);
}

TEST_F(AudioPipelineTest, FloodedStandardErrorIsKeptWithinBounds) {
  base::log::Capture logs;
  base::log::set_stderr(false);  // the 64 KiB line would only clutter the test's output
  // A destructor restores the output even when a failed assertion leaves the test early.
  struct Restore {
    ~Restore() { base::log::set_stderr(true); }
  } restore;
  auto p = start("flood");
  ASSERT_TRUE(p);
  EXPECT_EQ(drain(*p).size(), 5u) << "the reader keeps the pipe flowing";
  ASSERT_TRUE(logged(logs, "sck-audio:"));
  for (const auto& line : logs.lines()) {
    if (line.find("sck-audio:") == std::string::npos) continue;
    // The 200 extra bytes leave room for the prefix and the dropped count around the 65536 bytes
    // that may be kept.
    EXPECT_LT(line.size(), kStderrKeepBytes + 200);
    EXPECT_NE(line.find("earlier bytes dropped"), std::string::npos);
    EXPECT_NE(line.find("last words"), std::string::npos);
  }
}

TEST_F(AudioPipelineTest, ExclusionArgumentsReachTheCaptureProcess) {
  base::log::Capture logs;
  // Sets the mode itself instead of calling start, which always spawns without the exclusion.
  setenv("FAKE_SCK_AUDIO_MODE", "args", 1);
  auto p = AudioPipeline::spawn(true);
  ASSERT_TRUE(p);
  EXPECT_TRUE(drain(**p).empty());
  ASSERT_TRUE(logged(logs, "sck-audio:"));
  // The text after the prefix is the child's standard error, so this shows that the flag arrived
  // as its first argument.
  EXPECT_EQ(logs.count("sck-audio: --exclude-discord"), 1u);
  EXPECT_EQ(logs.count("audio pipeline s16le=sck exclude_discord=true (in-process opus)"), 1u);
}

TEST(AudioChild, ReleasedChildIsKilledAndReaped) {
  // The guard that every start failure after the process began relies on.
  pid_t pid = -1;
  // argv takes pointers to writable characters, hence arrays and not string literals.
  char sleep_arg[] = "sleep", secs[] = "600";
  char* argv[] = {sleep_arg, secs, nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  {
    // Leaving the scope must end a process that would sleep for 600 seconds, so its disappearance
    // is due to the destructor and not to its own exit.
    CaptureChild child(pid);
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tavro::media::audio
