/*
 * Runs a capture process and turns its PCM output into Opus packets on a bounded channel.
 * AudioPipeline::spawn finds the executable, starts it with two pipes and gives each read end to a
 * thread: one encodes standard output, the other collects standard error and logs it at end of
 * file. The child object is shared by the owner and the encoder thread, and its mutex and reaped
 * flag settle which of them reaps the process. Shutdown raises the stop flag, kills the child and
 * only then joins the threads, because a thread blocked in a read wakes when the child's end of
 * the pipe closes.
 */
#include "media/audio.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <opus/opus.h>

#include "base/log.h"
#include "base/text.h"
#include "media/runtime_env.h"
#include "platform/thread_name.h"

extern char** environ;

namespace tavro::media::audio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tavro_media::audio";

// Compared with a lower-cased path, so entries must be lower case. The slashes on both sides match
// a whole folder name: "/applications/discord.app/contents" matches,
// "/applications/mydiscord.app/" does not.
constexpr std::string_view kChatFragments[] = {
    "/discord.app/", "/discord canary.app/", "/discord ptb.app/", "/discord development.app/", "/vesktop.app/"};

// Follows symbolic links, so a link to a regular file counts; a folder or a missing path does not.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string opus_failure(std::string_view function, int code) {
  return fmt::format("{}: {}", function, opus_strerror(code));
}

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using OpusPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

// Reads exactly `buf.size()` bytes; 0 at end of data (a partial block
// included), -1 with errno on a read error.
int read_block(int fd, std::span<std::uint8_t> buf) {
  // A pipe may deliver a block in parts, say 2000 bytes and then 1840 of 3840. The count survives
  // an EINTR, so a retry continues where the last read stopped.
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += std::size_t(n);
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return 1;
}

// Bounds how long the encoder takes to notice the stop flag while the channel is full.
constexpr std::chrono::milliseconds kPushSlice{50};

// Owns the read end, the encoder and the sender, so leaving the loop for whatever reason ends the
// channel and closes the pipe. The stop flag is looked at between blocks; a read that is already
// blocked ends through the child's death instead.
void encoder_thread(Fd pcm, OpusPtr enc, std::shared_ptr<std::atomic<bool>> stop, base::Sender<EncodedFrame> tx,
                    std::shared_ptr<CaptureChild> child) {
  platform::set_current_thread_name("tavro-audio");
  std::vector<std::uint8_t> input(kBlockBytes);
  std::vector<opus_int16> samples(kBlockFrames * kChannels);
  std::vector<unsigned char> output(kMaxPacketBytes);
  while (!stop->load()) {
    int r = read_block(pcm.fd, input);
    if (r == 0) break;
    if (r < 0) {
      TLOG_WARN(kTarget, "audio pcm read: {}", std::error_code(errno, std::system_category()).message());
      break;
    }
    // Joins the bytes as little-endian whatever the host's order: 0x34 0x12 becomes 0x1234, and
    // 0xFF 0xFF becomes 65535, which converts to -1. The buffer sizes agree: 960 frames of 2
    // channels are 1920 samples, or 3840 bytes.
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = opus_int16(std::uint16_t(input[2 * i] | (input[2 * i + 1] << 8)));
    // Opus counts the frame size per channel, so this is 960 and not 1920.
    opus_int32 n = opus_encode(enc.get(), samples.data(), int(kBlockFrames), output.data(), opus_int32(output.size()));
    if (n < 0) {
      TLOG_WARN(kTarget, "opus encode: {}", opus_failure("opus_encode", n));
      break;
    }
    EncodedFrame f;
    f.duration = std::chrono::milliseconds(20);
    f.data = base::Bytes::copy_from(std::span<const std::uint8_t>(output.data(), std::size_t(n)));
    f.keyframe = true;
    // Waits for room in slices, so that a released pipeline is never held
    // by a reader that stopped reading.
    base::PushStatus pushed = base::PushStatus::Full;
    while (pushed == base::PushStatus::Full && !stop->load()) pushed = tx.push_blocking_for(f, kPushSlice);
    // Full at this point means the stop flag ended the wait, so it leaves the loop just as a
    // closed channel does.
    if (pushed != base::PushStatus::Ok) break;
  }
  // Ends the channel for the owner. Closing the pipe ends a process that
  // still writes; one that ended on its own is reaped now rather than when
  // the live stops.
  tx.reset();
  pcm.reset();
  // Has to follow the close of the pipe: a child blocked on writing to a full pipe would otherwise
  // not end, and this wait would last until the owner kills it.
  child->reap_when_ended();
}

// Reads for as long as the child holds its end, so that a talkative child does not block on a full
// pipe. Nothing is logged before the end of the stream.
void stderr_thread(Fd err) {
  TailBuffer kept(kStderrKeepBytes);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err.fd, buf, sizeof buf);
    if (n > 0) {
      kept.append(std::string_view(buf, std::size_t(n)));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  std::string text = kept.text();
  // Text that is not valid UTF-8 is discarded whole, without a log line.
  if (!is_valid_utf8(text)) return;
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return;
  if (kept.dropped())
    TLOG_WARN(kTarget, "sck-audio: [{} earlier bytes dropped] {}", kept.dropped(), t);
  else
    TLOG_WARN(kTarget, "sck-audio: {}", t);
}

}  // namespace

void TailBuffer::append(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() > limit_) {
    // The buffer may exceed the limit by the piece just added, then loses its oldest bytes. With a
    // limit of 8, 3 bytes followed by 7 make 10, so 2 are cut.
    std::size_t cut = buf_.size() - limit_;
    buf_.erase(0, cut);
    dropped_ += cut;
  }
}

std::string TailBuffer::text() const {
  // Bytes of the form 10xxxxxx continue a character whose start was cut off. They are skipped only
  // in the returned copy and are not added to the dropped count.
  std::size_t start = 0;
  if (dropped_)
    while (start < buf_.size() && (static_cast<unsigned char>(buf_[start]) & 0xC0) == 0x80) ++start;
  return buf_.substr(start);
}

ExecutableSearch executable_search_of_process() {
  ExecutableSearch s;
  s.env_path = env_text("TAVRO_SCK_AUDIO");
  if (auto exe = executable_path()) s.executable_folder = exe->parent_path();
  if (const char* p = std::getenv("PATH")) s.path = p;
  return s;
}

std::optional<fs::path> find_capture_executable(const ExecutableSearch& search) {
  // A value that names no regular file is no error; the search goes on. Here and in the
  // executable's folder the execute permission is not checked, unlike in PATH.
  if (search.env_path && regular_file_at(*search.env_path)) return fs::path(*search.env_path);
  if (search.executable_folder) {
    auto p = *search.executable_folder / kCaptureExecutable;
    if (regular_file_at(p)) return p;
  }
  if (search.path) {
    for (std::string_view dir : base::split(*search.path, ':')) {
      // An empty entry, as in "/a::/b", conventionally means the working folder, so it is passed
      // over like a relative one.
      if (dir.empty() || dir.front() != '/') continue;
      fs::path p = fs::path(std::string(dir)) / kCaptureExecutable;
      if (regular_file_at(p) && ::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return std::nullopt;
}

std::vector<pid_t> chat_processes(const std::vector<std::pair<pid_t, std::string>>& processes) {
  std::vector<pid_t> out;
  for (const auto& [pid, path] : processes) {
    if (pid <= 0 || !is_valid_utf8(path)) continue;
    std::string lower = base::ascii_lower(path);
    for (std::string_view frag : kChatFragments) {
      if (lower.find(frag) != std::string::npos) {
        out.push_back(pid);
        // One match is enough; going on could list the same process twice.
        break;
      }
    }
  }
  return out;
}

std::vector<std::pair<pid_t, std::string>> running_processes() {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "self" does not parse, and "12ab" stops after "12", so both
    // are skipped.
    if (perr != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    char buf[4096];
    // readlink adds no terminating zero, so the length comes from its result. Entries whose link
    // cannot be read are left out.
    ssize_t n = ::readlink((entry.path() / "exe").c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    std::string_view path(buf, std::size_t(n));
    out.emplace_back(pid, std::string(path.substr(0, path.find('\0'))));
  }
  return out;
}

std::vector<std::string> exclusion_arguments(const std::vector<pid_t>& pids) {
  std::vector<std::string> args = {"--exclude-discord"};
  for (pid_t pid : pids) {
    args.push_back("--exclude-pid");
    args.push_back(std::to_string(pid));
  }
  return args;
}

CaptureChild::CaptureChild(pid_t pid) : pid_(pid) {
  // Through syscall: glibc 2.36's <sys/pidfd.h> declares its wrapper without
  // C linkage.
  if (pid_ > 0) pidfd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
}

CaptureChild::~CaptureChild() {
  kill_and_reap();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> CaptureChild::exit_status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Safe to call repeatedly, since the flag makes later calls return at once. The lock is held
// through the wait, which SIGKILL keeps short. If waitpid fails for another reason than EINTR, the
// status stays empty but the process still counts as reaped.
void CaptureChild::kill_and_reap() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
  reaped_ = true;
}

void CaptureChild::reap_when_ended() {
  if (pidfd_ < 0) return;
  siginfo_t info{};
  // Waits without the lock, so the owner can still kill the process meanwhile. WNOWAIT leaves it
  // unreaped, which keeps its pid reserved until the reaping below is done under the lock.
  while (::waitid(idtype_t(P_PIDFD), id_t(pidfd_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (reaped_) return;
  int status = 0;
  pid_t r;
  // WNOHANG keeps this from blocking while the lock is held.
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return;  // not ended after all: the owner kills it
  if (r == pid_) status_ = status;
  reaped_ = true;
}

Result<std::unique_ptr<AudioPipeline>> AudioPipeline::spawn(bool exclude_discord) {
  auto fail = [](std::string text) { return std::unexpected(Error::message(std::move(text))); };
  std::string source = env_text("TAVRO_AUDIO").value_or("sck");
  auto [tx, rx] = base::bounded<EncodedFrame>(kPacketChannelCapacity);
  if (source == "loop") return fail("wasapi loopback: loopback pcm is Windows-only");
  if (source != "sck")
    return fail(fmt::format("no in-process audio source for {}={} (the ffmpeg capture branch is gone)", "s16le", source));

  auto exe = find_capture_executable(executable_search_of_process());
  if (!exe) return fail("tavro-sck-audio missing (rebuild the Mac app)");

  std::vector<std::string> args = {exe->string()};
  if (exclude_discord) {
    for (auto& a : exclusion_arguments(chat_processes(running_processes()))) args.push_back(std::move(a));
  }

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of other processes started meanwhile; a stray copy of a
  // write end would hold back the end of file. The dup2 actions below give the child copies
  // without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::io_errno(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::io_errno(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return std::unexpected(Error::io_errno(rc));
  // Declared before the child: on a failure below the child goes first, so
  // the log reader sees the end of its pipe and can be joined.
  std::jthread log_reader;
  auto child = std::make_shared<CaptureChild>(pid);
  // While this process held a write end, the readers would never see the end of the pipe, even
  // with the child dead.
  out_w.reset();
  err_w.reset();

  try {
    log_reader = std::jthread(stderr_thread, std::move(err_r));
  } catch (const std::system_error&) {
    // Not fatal: the pipe is closed with the thread's arguments.
  }

  // On any failure below `child` is killed and reaped on the way out, so no
  // capture process is left running without a reader.
  int err = 0;
  OpusPtr enc(opus_encoder_create(int(kSampleRate), int(kChannels), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err));
  if (!enc || err != OPUS_OK) return fail("opus encoder: " + opus_failure("opus_encoder_create", err));
  if (int r = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(128000)); r < 0)
    return fail("opus bitrate: " + opus_failure("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", r));
  // Constant bitrate gives packets of even size: 128000 bits per second over 20 ms is 2560 bits,
  // or 320 bytes, well within kMaxPacketBytes.
  if (int r = opus_encoder_ctl(enc.get(), OPUS_SET_VBR(0)); r < 0)
    return fail("opus vbr: " + opus_failure("opus_encoder_ctl(ffi :: OPUS_SET_VBR_REQUEST)", r));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread encoder;
  try {
    encoder = std::jthread(encoder_thread, std::move(out_r), std::move(enc), stop, std::move(tx), child);
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }

  TLOG_INFO(kTarget, "audio pipeline s16le=sck exclude_discord={} (in-process opus)", exclude_discord);
  std::unique_ptr<AudioPipeline> p(new AudioPipeline());
  p->source_ = std::move(source);
  p->child_ = std::move(child);
  p->stop_ = std::move(stop);
  p->packets_ = std::move(rx);
  p->log_reader_ = std::move(log_reader);
  p->encoder_ = std::move(encoder);
  return p;
}

// The flag releases an encoder waiting for room in the channel, and the kill releases threads
// blocked in a read. Both must happen in the body, because the jthread members join right after it
// and would otherwise wait on a running child.
AudioPipeline::~AudioPipeline() {
  if (stop_) stop_->store(true);
  if (child_) child_->kill_and_reap();
}

}  // namespace tavro::media::audio
