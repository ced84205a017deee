// Fan-out of one live to N viewers over loopback, with real peer connections
// of our WebRTC stack: the host (this process: one shared mux socket, one
// video output and writer per viewer, the frames handed over as the engine's
// fan-out does) and the viewers (a child process, so that the host's CPU and
// memory are measured alone).
//
//   build/bench/fanout_bench [--viewers N] [--seconds S] [--fps F] [--kbps K] [--threads T] [--stall]
//
// The host runs as the engine does: its connections on a pool of T worker
// threads, the writers on T lanes of their own (default T = 1).
//
// Prints the host's CPU per viewer (workers, writer lanes and the fan-out
// thread, sends included), frame-to-last-packet latency (frame handed to
// the fan-out until the last viewer has the frame's last packet), the
// host's own side of it (until the last viewer's last packet left the
// host's socket), the host's RSS, frames dropped by the fan-out and frames
// that never arrived. --stall gives viewer 0 a writer that never runs: its
// channel fills and it drops, while the others must not notice.
//
// The receivers share this machine with the host, so they bound the latency
// figures: FANOUT_RX_THREADS sets their threads (default: one per core),
// each a runtime of its own serving every n-th viewer. FANOUT_WORST=1 also
// lists the slowest frames: the host's side, and when the first packet
// reached the first and the last viewer.
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "rtc/video_out.h"
#include "rtc/writer_lanes.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/mux/udp_mux.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/peer_connection.h"

using namespace tavro;
using namespace tavro::webrtc;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const media::RtpCodecCapability kH264{"video/H264", 90000, 0,
                                      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};

struct Options {
  int viewers = 10;
  int seconds = 10;
  int fps = 30;
  int kbps = 8000;
  int threads = 1;
  bool stall = false;
};

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One line of JSON per message over a pipe.
struct Pipe {
  FILE* in = nullptr;
  FILE* out = nullptr;
  void send(const nlohmann::json& j) {
    std::string s = j.dump();
    std::fprintf(out, "%s\n", s.c_str());
    std::fflush(out);
  }
  nlohmann::json recv() {
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (line.empty()) return nullptr;
    return nlohmann::json::parse(line);
  }
};

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  explicit Runtime(int n) : io(n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  double cpu_seconds() {
    double s = 0;
    for (auto& t : threads) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0) s += ts.tv_sec + ts.tv_nsec / 1e9;
    }
    return s;
  }
};

std::shared_ptr<pc::Api> make_api(Runtime& rt, std::shared_ptr<mux::UdpMux> m) {
  pc::SettingEngine se;
  se.set_executor(rt.io.get_executor());
  se.set_include_loopback_candidate(true);
  se.set_network_types({pc::NetworkType::Udp4});
  if (m) se.set_udp_mux(std::move(m));
  media::MediaEngine me;
  if (!me.register_codec({kH264, 102}, media::MediaKind::Video)) std::abort();
  interceptor::Registry ir;
  if (!media::register_default_interceptors(me, ir)) std::abort();
  return pc::ApiBuilder{}.with_setting_engine(se).with_media_engine(me).with_interceptor_registry(ir).build();
}

// The host's connection, telling when each viewer's frame left: the
// marker packet ends a frame, and its header travels in the clear. Per
// destination, the n-th marker sent ends the n-th frame.
class TimedConn : public mux::DatagramConn {
 public:
  explicit TimedConn(std::unique_ptr<mux::UdpSocketConn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<void>> connect(base::SocketAddr a) override { return inner_->connect(a); }
  asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> b) override { return inner_->receive(b); }
  asio::awaitable<base::Result<mux::Received>> receive_from(std::span<std::uint8_t> b) override {
    return inner_->receive_from(b);
  }
  asio::awaitable<base::Result<std::size_t>> send(std::span<const std::uint8_t> b) override { return inner_->send(b); }
  base::Result<std::size_t> send_to(std::span<const std::uint8_t> b, const base::SocketAddr& to) override {
    auto r = inner_->send_to(b, to);
    if (r) note(b, to);
    return r;
  }
  std::size_t send_many(std::span<const mux::OutDatagram> ds) override {
    const std::size_t n = inner_->send_many(ds);
    for (std::size_t i = 0; i < n; ++i) note(ds[i].bytes, ds[i].to);
    return n;
  }
  base::Result<base::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
  base::Result<void> close() override { return inner_->close(); }
  std::optional<mux::Received> next_in_run(std::span<std::uint8_t> b) override { return inner_->next_in_run(b); }

  void start() { timing_.store(true); }
  // Frame index -> when its last viewer's marker packet was sent.
  std::vector<std::int64_t> frame_ends() {
    std::lock_guard l(mu_);
    std::vector<std::int64_t> out;
    for (const auto& [to, times] : ends_) {
      if (out.size() < times.size()) out.resize(times.size(), 0);
      for (std::size_t i = 0; i < times.size(); ++i) out[i] = std::max(out[i], times[i]);
    }
    return out;
  }

 private:
  void note(std::span<const std::uint8_t> b, const base::SocketAddr& to) {
    // RTP (not RTCP: payload types 72-79 with the marker bit) with the marker.
    if (!timing_.load(std::memory_order_relaxed) || b.size() < 12 || (b[0] & 0xC0) != 0x80) return;
    if ((b[1] & 0x80) == 0 || (b[1] >= 0xC8 && b[1] <= 0xCF)) return;
    const std::int64_t at = now_ns();
    std::lock_guard l(mu_);
    ends_[to].push_back(at);
  }

  std::unique_ptr<mux::UdpSocketConn> inner_;
  std::atomic<bool> timing_{false};
  std::mutex mu_;
  std::map<base::SocketAddr, std::vector<std::int64_t>> ends_;
};

std::shared_ptr<mux::UdpMux> make_mux(Runtime& rt, TimedConn** timed = nullptr) {
  auto sock = mux::UdpSocketConn::bind(rt.io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  if (!sock) std::abort();
  std::unique_ptr<mux::DatagramConn> conn;
  if (timed) {
    auto t = std::make_unique<TimedConn>(std::move(*sock));
    *timed = t.get();
    conn = std::move(t);
  } else {
    conn = std::move(*sock);
  }
  auto m = mux::UdpMux::create(rt.io.get_executor(), std::move(conn));
  if (!m) std::abort();
  return *m;
}

void wait_gathered(pc::PeerConnection& p) {
  const auto end = Clock::now() + 5s;
  while (p.ice_gathering_state() != pc::IceGatheringState::Complete && Clock::now() < end) std::this_thread::sleep_for(2ms);
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// --- the viewers' process ----------------------------------------------------

int run_viewers(Pipe pipe, int n, int threads) {
  // A runtime of one thread per group of viewers: the receivers stand for
  // machines of their own, which share no scheduler with each other.
  std::vector<std::unique_ptr<Runtime>> rts;
  for (int i = 0; i < threads; ++i) rts.push_back(std::make_unique<Runtime>(1));
  struct Viewer {
    std::shared_ptr<pc::PeerConnection> pc;
  };
  std::vector<Viewer> vs;
  // arrivals[frame] = latest arrival of the frame's last packet, per viewer count
  std::mutex mu;
  std::vector<std::int64_t> last_arrival;
  // When the frame's first packet reached its first and its last viewer.
  std::vector<std::int64_t> first_min, first_max;
  std::vector<int> arrived_count;
  std::atomic<bool> stop{false};
  for (int i = 0; i < n; ++i) {
    auto j = pipe.recv();
    Runtime& rt = *rts[i % rts.size()];
    auto p = make_api(rt, make_mux(rt))->new_peer_connection(pc::Configuration{});
    if (!p) std::abort();
    auto conn = *p;
    conn->on_track([&, &rt = rt](std::shared_ptr<media::TrackRemote> t, std::shared_ptr<media::RtpReceiver>) {
      asio::co_spawn(
          rt.io,
          [&, t]() -> asio::awaitable<void> {
            std::uint32_t frame_ts = 0;
            std::int64_t frame_first = 0;
            for (;;) {
              auto r = co_await t->read_rtp();
              if (!r) co_return;
              if (frame_first == 0 || r->header.timestamp != frame_ts) {
                frame_ts = r->header.timestamp;
                frame_first = now_ns();
              }
              if (!r->header.marker) continue;
              const std::int64_t at = now_ns();
              const auto& pl = r->payload;
              if (pl.size() < 4) continue;
              const std::size_t s = pl.size();
              std::uint32_t frame = 0;
              for (std::size_t k = s - 4; k < s; ++k) frame = (frame << 7) | (pl[k] & 0x7F);
              std::lock_guard l(mu);
              if (frame >= last_arrival.size()) {
                last_arrival.resize(frame + 1, 0);
                first_min.resize(frame + 1, 0);
                first_max.resize(frame + 1, 0);
                arrived_count.resize(frame + 1, 0);
              }
              last_arrival[frame] = std::max(last_arrival[frame], at);
              first_min[frame] = first_min[frame] ? std::min(first_min[frame], frame_first) : frame_first;
              first_max[frame] = std::max(first_max[frame], frame_first);
              frame_first = 0;
              ++arrived_count[frame];
            }
          },
          asio::detached);
    });
    if (!conn->set_remote_description({pc::SdpType::Offer, j["sdp"].get<std::string>()})) std::abort();
    auto answer = conn->create_answer();
    if (!answer || !conn->set_local_description(*answer)) std::abort();
    wait_gathered(*conn);
    pipe.send({{"sdp", conn->local_description()->sdp}});
    vs.push_back({conn});
  }
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  const double cpu0 = cpu_now();
  const auto wall0 = Clock::now();
  pipe.recv();  // the host is done sending
  std::this_thread::sleep_for(300ms);
  nlohmann::json out;
  {
    std::lock_guard l(mu);
    out["last"] = last_arrival;
    out["count"] = arrived_count;
    out["first_min"] = first_min;
    out["first_max"] = first_max;
    out["cpu"] = (cpu_now() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count();
  }
  pipe.send(out);
  for (auto& v : vs) v.pc->close();
  return 0;
}

// --- the host ----------------------------------------------------------------

base::Bytes frame_bytes(std::uint32_t index, std::size_t size, bool key) {
  std::vector<std::uint8_t> v;
  v.reserve(size);
  std::mt19937 rng(index + 1);
  v.insert(v.end(), {0, 0, 0, 1, std::uint8_t(key ? 0x65 : 0x41)});
  while (v.size() + 4 < size) v.push_back(std::uint8_t(rng() | 1));
  // Seven bits a byte with the top bit set: no zero byte can end the unit.
  for (int s = 21; s >= 0; s -= 7) v.push_back(std::uint8_t(0x80 | ((index >> s) & 0x7F)));
  return base::Bytes(std::move(v));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

int run_host(const Options& o, Pipe pipe) {
  const long rss_start = rss_kb();
  Runtime rt(o.threads);
  // As in the engine: the writers on lanes of their own, as many as the
  // workers.
  rtc::video_out::WriterLanes lanes(static_cast<std::size_t>(o.threads), "bench-write");
  base::TaskGroup writers;
  TimedConn* timed = nullptr;
  auto host_mux = make_mux(rt, &timed);
  auto api = make_api(rt, host_mux);
  std::vector<std::shared_ptr<pc::PeerConnection>> pcs;
  std::vector<std::shared_ptr<rtc::video_out::VideoOut>> outs;
  std::atomic<int> connected{0};
  for (int i = 0; i < o.viewers; ++i) {
    auto p = api->new_peer_connection(pc::Configuration{});
    if (!p) std::abort();
    auto conn = *p;
    conn->on_peer_connection_state_change([&](pc::PeerConnectionState s) {
      if (s == pc::PeerConnectionState::Connected) ++connected;
    });
    auto out = rtc::video_out::VideoOut::create(kH264, false);
    if (!conn->add_track(out->track())) std::abort();
    auto offer = conn->create_offer();
    if (!offer || !conn->set_local_description(*offer)) std::abort();
    wait_gathered(*conn);
    pipe.send({{"sdp", conn->local_description()->sdp}});
    auto answer = pipe.recv();
    if (!conn->set_remote_description({pc::SdpType::Answer, answer["sdp"].get<std::string>()})) std::abort();
    if (!(o.stall && i == 0)) rtc::video_out::VideoOut::spawn_writer(out, lanes.next(), writers);
    pcs.push_back(conn);
    outs.push_back(out);
  }
  const auto end = Clock::now() + 15s;
  while (connected < o.viewers && Clock::now() < end) std::this_thread::sleep_for(10ms);
  if (connected < o.viewers) std::fprintf(stderr, "only %d of %d viewers connected\n", connected.load(), o.viewers);
  std::this_thread::sleep_for(500ms);

  // 8 Mbit/s at 30 fps: a keyframe of about 4x a delta every 2 s.
  const int frames = o.seconds * o.fps;
  const std::size_t per_frame = static_cast<std::size_t>(o.kbps) * 1000 / 8 / o.fps;
  const std::size_t delta = per_frame * o.fps * 2 / (o.fps * 2 + 3), key = delta * 4;
  std::vector<base::Bytes> pool;
  for (int i = 0; i < frames; ++i) pool.push_back(frame_bytes(i, i % (o.fps * 2) == 0 ? key : delta, i % (o.fps * 2) == 0));
  std::vector<std::int64_t> sent(frames);
  const auto frame_time = std::chrono::nanoseconds(1'000'000'000 / o.fps);

  timed->start();
  timespec c0{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  const double host_cpu0 = rt.cpu_seconds() + lanes.cpu_seconds();
  const auto t0 = Clock::now();
  auto next = t0;
  long rss_peak = 0;
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(next);
    next += frame_time;
    sent[i] = now_ns();
    const bool is_key = i % (o.fps * 2) == 0;
    for (auto& out : outs) out->offer(pool[i], frame_time, is_key, false);
    if (i % o.fps == 0) rss_peak = std::max(rss_peak, rss_kb());
  }
  std::this_thread::sleep_for(200ms);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  timespec c1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  const double fan_cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
  const double host_cpu = rt.cpu_seconds() + lanes.cpu_seconds() - host_cpu0 + fan_cpu;

  // The host's own share: until the last viewer's last packet of the frame
  // was handed to the kernel.
  std::vector<double> host_ms, host_by_frame(frames, -1);
  const auto ends = timed->frame_ends();
  for (int i = 0; i < frames && i < static_cast<int>(ends.size()); ++i)
    if (ends[i]) host_ms.push_back(host_by_frame[i] = (ends[i] - sent[i]) / 1e6);
  pipe.send({{"done", true}});
  auto res = pipe.recv();
  std::vector<double> lat_ms, delta_ms, key_ms;
  std::size_t incomplete = 0;
  const int expect = o.stall ? o.viewers - 1 : o.viewers;
  auto last = res["last"].get<std::vector<std::int64_t>>();
  auto count = res["count"].get<std::vector<int>>();
  auto first_min = res["first_min"].get<std::vector<std::int64_t>>();
  auto first_max = res["first_max"].get<std::vector<std::int64_t>>();
  for (int i = 0; i < frames; ++i) {
    if (i >= static_cast<int>(count.size()) || count[i] < expect) {
      ++incomplete;
      continue;
    }
    lat_ms.push_back((last[i] - sent[i]) / 1e6);
    (i % (o.fps * 2) == 0 ? key_ms : delta_ms).push_back(lat_ms.back());
  }
  if (std::getenv("FANOUT_WORST")) {
    std::vector<std::pair<double, int>> worst;
    for (int i = 0; i < frames; ++i)
      if (i < static_cast<int>(count.size()) && count[i] >= expect) worst.push_back({(last[i] - sent[i]) / 1e6, i});
    std::sort(worst.rbegin(), worst.rend());
    for (std::size_t k = 0; k < std::min<std::size_t>(worst.size(), 12); ++k)
      std::printf("  slow frame %d%s %.2f ms (host side %.2f ms; first packet at the first viewer %.2f ms, at the last %.2f ms)\n",
                  worst[k].second, worst[k].second % (o.fps * 2) == 0 ? " (key)" : "", worst[k].first,
                  host_by_frame[worst[k].second],
                  (first_min[worst[k].second] - sent[worst[k].second]) / 1e6,
                  (first_max[worst[k].second] - sent[worst[k].second]) / 1e6);
  }
  std::uint64_t dropped = 0, dropped_stalled = 0;
  for (std::size_t i = 0; i < outs.size(); ++i) (o.stall && i == 0 ? dropped_stalled : dropped) += outs[i]->dropped.load();
  const double cpu_pct = host_cpu / wall * 100.0;
  std::printf(
      "viewers=%d fps=%d kbps=%d threads=%d%s frames=%d\n"
      "  host cpu %.1f%% of one core, %.3f%% per viewer\n"
      "  frame-to-last-packet p50 %.2f ms p99 %.2f ms max %.2f ms\n"
      "    delta frames p50 %.2f ms p99 %.2f ms; key frames (%zu) p50 %.2f ms\n"
      "  host side, frame to the last viewer's last packet sent p50 %.2f ms p99 %.2f ms\n"
      "  receivers' cpu %.1f%% of one core (from the last connection on)\n"
      "  host rss %ld MB (at start %ld MB)\n"
      "  dropped by the fan-out %llu (stalled viewer %llu), frames some viewer lacked %zu\n",
      o.viewers, o.fps, o.kbps, o.threads, o.stall ? " stall" : "", frames, cpu_pct, cpu_pct / o.viewers,
      percentile(lat_ms, 0.5), percentile(lat_ms, 0.99), percentile(lat_ms, 1.0), percentile(delta_ms, 0.5),
      percentile(delta_ms, 0.99), key_ms.size(), percentile(key_ms, 0.5), percentile(host_ms, 0.5), percentile(host_ms, 0.99), res.value("cpu", 0.0) * 100.0, rss_peak / 1024, rss_start / 1024,
      static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(dropped_stalled), incomplete);
  for (auto& out : outs) out->close();
  for (auto& p : pcs) p->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int child_viewers = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--viewers") o.viewers = next();
    else if (a == "--seconds") o.seconds = next();
    else if (a == "--fps") o.fps = next();
    else if (a == "--kbps") o.kbps = next();
    else if (a == "--threads") o.threads = next();
    else if (a == "--stall") o.stall = true;
    else if (a == "--child") child_viewers = next();
    else {
      std::fprintf(stderr, "usage: %s [--viewers N] [--seconds S] [--fps F] [--kbps K] [--threads T] [--stall]\n", argv[0]);
      return 2;
    }
  }
  if (child_viewers >= 0) {
    // The receivers stand for many machines: give them every core by default.
    const char* rx = std::getenv("FANOUT_RX_THREADS");
    return run_viewers({stdin, stdout}, child_viewers,
                       rx ? std::max(1, std::atoi(rx)) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  }
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    std::string n = std::to_string(o.viewers);
    execl("/proc/self/exe", argv[0], "--child", n.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  Pipe p{fdopen(from_child[0], "r"), fdopen(to_child[1], "w")};
  const int rc = run_host(o, p);
  std::fclose(p.out);
  int status = 0;
  waitpid(pid, &status, 0);
  return rc;
}
