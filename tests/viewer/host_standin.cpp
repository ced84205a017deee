/*
 * Plays the host side of a live for tests: it joins a room through the signalling client, offers a
 * WebRTC connection to an arriving guest and feeds it encoded test media. Three threads meet in
 * Impl: the caller's, one running the asio context for signalling and the WebRTC stack, and a pump
 * that encodes and writes samples. An arrival leads from run to offer_to, whose state callback
 * sets the flag the pump looks for before sending. One connection is held at a time, so a new
 * offer replaces the previous guest's. Teardown stops the pump first and the asio context last.
 */
#include "tests/viewer/host_standin.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/select.h"
#include "base/task_group.h"
#include "signal/signal.h"
#include "tests/support/test_media.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/media/track.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/mux/udp_mux.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::tests::viewer {

namespace asio = boost::asio;
namespace media = webrtc::media;
namespace pc = webrtc::pc;
using core::protocol::ClientMsg;
using core::protocol::ServerMsg;
using namespace std::chrono_literals;

namespace {
// Ends at the equals sign: each use appends the six hex digits of a profile, such as 42e01f.
const std::string kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
}

struct StandInHost::Impl {
  StandInOptions opt;
  std::atomic<bool> stopping{false};

  std::shared_ptr<pc::Api> api;
  base::Sender<ClientMsg> out;
  base::TaskGroup signalling;  // the connection's writer and reader
  // Carries kick and bye from the caller's thread to run, which forwards them to the server.
  base::Sender<ClientMsg> commands_tx;
  base::Receiver<ClientMsg> commands_rx;

  // Guards the fields from here down to pictures, which the caller, the asio thread and the pump
  // share.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Goes back to false when a new offer starts, but not when an established connection is merely
  // interrupted.
  bool connected = false;
  std::chrono::steady_clock::time_point connected_at;
  std::string guest;
  int offers = 0;
  std::shared_ptr<pc::PeerConnection> conn;
  std::shared_ptr<media::TrackLocalStaticSample> video, audio;
  std::shared_ptr<media::RtpSender> video_sender;
  std::deque<std::vector<std::uint8_t>> pictures;

  // Last, so that the tasks still parked on the runtime go first, while
  // everything they refer to is still there.
  asio::io_context io;
  // Keeps io.run() from returning while no work is pending, for example between the join and the
  // first guest.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::thread pump;

  // Builds the factory for the peer connections. Port 0 lets the system pick a free port, and the
  // one mux socket serves every connection made later.
  base::Result<void> build_api() {
    auto sock = webrtc::mux::UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("0.0.0.0:0"));
    if (!sock) return std::unexpected(sock.error());
    auto mux = webrtc::mux::UdpMux::create(io.get_executor(), std::move(*sock));
    if (!mux) return std::unexpected(mux.error());
    media::MediaEngine me;
    const std::vector<media::RtcpFeedback> fb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
    if (auto r = me.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                   media::MediaKind::Audio);
        !r) {
      return r;
    }
    // Just one video codec family is registered, so an AV1 host has no H.264 to fall back on in
    // its offers.
    if (opt.av1) {
      if (auto r = me.register_codec({{"video/AV1", 90000, 0, "profile-id=0", fb}, 41}, media::MediaKind::Video); !r)
        return r;
    } else {
      // Each profile takes the next payload type: 42e01f gets 102, 42001f 103, 4d001f 104 and
      // 64001f 105.
      std::uint8_t pt = 102;
      for (const char* p : {"42e01f", "42001f", "4d001f", "64001f"}) {
        if (auto r = me.register_codec({{"video/H264", 90000, 0, kH264Fmtp + p, fb}, pt++}, media::MediaKind::Video); !r)
          return r;
      }
    }
    webrtc::interceptor::Registry ir;
    if (auto r = media::register_default_interceptors(me, ir); !r) return r;
    pc::SettingEngine se;
    se.set_executor(io.get_executor());
    se.set_network_types({pc::NetworkType::Udp4});
    se.set_udp_mux(std::move(*mux));
    api = pc::ApiBuilder{}.with_media_engine(me).with_interceptor_registry(ir).with_setting_engine(se).build();
    return {};
  }

  // Replaces the current connection with a fresh one for this guest and sends the offer. If
  // creating the connection or its local description fails, it returns with no connection stored
  // and the offer uncounted.
  asio::awaitable<void> offer_to(std::string guest_id) {
    std::shared_ptr<pc::PeerConnection> old;
    {
      // Clearing connected makes the pump pause and ask for a new keyframe, and an answer still
      // coming from the previous guest finds no connection to apply to.
      std::lock_guard lock(mu);
      old = std::move(conn);
      connected = false;
      video_sender.reset();
    }
    // Closed after the lock is released, so the pump and the caller need not wait for it.
    if (old) old->close();
    auto c = api->new_peer_connection({});
    if (!c) co_return;
    auto video_track = std::make_shared<media::TrackLocalStaticSample>(
        opt.av1 ? media::RtpCodecCapability{"video/AV1", 90000, 0, "profile-id=0", {}}
                : media::RtpCodecCapability{"video/H264", 90000, 0, kH264Fmtp + "42e01f", {}},
        "video", "tavro");
    auto audio_track = std::make_shared<media::TrackLocalStaticSample>(
        media::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "tavro");
    auto vs = (*c)->add_track(video_track);
    (void)(*c)->add_track(audio_track);
    const core::id::PeerId to(guest_id);
    (*c)->on_ice_candidate([tx = out, to](std::optional<pc::IceCandidate> cand) mutable {
      if (!cand) return;
      auto init = cand->to_json();
      tx.try_push(ClientMsg(ClientMsg::Ice{to, init.candidate, init.sdp_mid, init.sdp_mline_index}));
    });
    (*c)->on_peer_connection_state_change([this](pc::PeerConnectionState s) {
      if (s != pc::PeerConnectionState::Connected) return;
      {
        std::lock_guard lock(mu);
        // The time is taken once per offer: a connection that drops out and recovers does not
        // start media_delay again.
        if (!connected) connected_at = std::chrono::steady_clock::now();
        connected = true;
      }
      cv.notify_all();
    });
    auto offer = (*c)->create_offer();
    if (!offer || !(*c)->set_local_description(*offer)) co_return;
    {
      // Stored before the offer goes out. The connection needs the guest's answer to become
      // connected, so by then the pump finds both tracks set and uses them without a null check.
      std::lock_guard lock(mu);
      conn = *c;
      guest = guest_id;
      video = video_track;
      audio = audio_track;
      video_sender = vs ? *vs : nullptr;
      ++offers;
    }
    ClientMsg msg = ClientMsg::Offer{to, (*c)->local_description()->sdp};
    co_await out.push(std::move(msg));
  }

  // Handles one server message or command at a time, waiting for offer_to to finish before taking
  // the next. It ends when either channel yields an empty value.
  asio::awaitable<void> run(base::Receiver<ServerMsg> in) {
    for (;;) {
      auto r = co_await base::select(0, in, commands_rx);
      if (r.index() == 1) {
        auto& cmd = std::get<1>(r);
        if (!cmd) co_return;
        co_await out.push(std::move(*cmd));
        continue;
      }
      auto& msg = std::get<0>(r);
      if (!msg) co_return;
      if (auto* j = msg->get_if<ServerMsg::PeerJoined>()) {
        if (j->peer.role == core::protocol::Role::Guest) co_await offer_to(j->peer.id.str());
      } else if (auto* need = msg->get_if<ServerMsg::IceNeed>()) {
        // A guest that asks for ICE gets a whole new connection and offer, not a restart of the
        // old one.
        co_await offer_to(need->from.str());
      } else if (auto* a = msg->get_if<ServerMsg::Answer>()) {
        std::shared_ptr<pc::PeerConnection> c;
        {
          std::lock_guard lock(mu);
          // Only the guest of the latest offer is listened to. The pointer is copied under the
          // lock and used after it, so the call into the connection does not hold the mutex.
          if (a->from.str() == guest) c = conn;
        }
        if (c) (void)c->set_remote_description({pc::SdpType::Answer, a->sdp});
      } else if (auto* ice = msg->get_if<ServerMsg::Ice>()) {
        std::shared_ptr<pc::PeerConnection> c;
        {
          std::lock_guard lock(mu);
          if (ice->from.str() == guest) c = conn;
        }
        if (c) (void)c->add_ice_candidate({ice->candidate, ice->sdp_mid, ice->sdp_mline_index, std::nullopt});
      }
    }
  }

  // 20 ms ticks: an Opus packet each, a picture every other one.
  void pump_media() {
    auto enc = testing::H264TestEncoder::create(opt.width, opt.height, 25, 1'500'000);
    auto opus = testing::OpusTestEncoder::create();
    // Without both encoders the pump ends here; the host still joins and offers, but sends no
    // media.
    if (!enc || !opus) return;
    bool key_wanted = true;
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !stopping; ++tick) {
      // Advancing from the previous deadline, not from the current time, keeps the pace from
      // drifting; after a stall the late ticks run back to back until they catch up.
      next += 20ms;
      std::this_thread::sleep_until(next);
      std::shared_ptr<media::TrackLocalStaticSample> v, a;
      std::shared_ptr<media::RtpSender> vs;
      {
        std::lock_guard lock(mu);
        // With a media_delay of 1 s and a connection made at 5.0 s, nothing is sent before 6.0 s.
        // Keeping key_wanted set here makes the first picture a new guest gets a keyframe.
        if (!connected || std::chrono::steady_clock::now() < connected_at + opt.media_delay) {
          key_wanted = true;
          continue;
        }
        // Copies of the pointers keep the tracks alive for this tick even if offer_to replaces
        // them meanwhile.
        v = video;
        a = audio;
        vs = video_sender;
      }
      if (auto pkt = (*opus)->encode_next()) (void)a->write_sample({*pkt, 20ms});
      // Odd ticks carry sound alone, so pictures come every 40 ms, which is the encoder's 25 fps.
      if (tick % 2) continue;
      if (vs) {
        // Empties the queue of feedback before encoding; several picture loss reports in one pass
        // lead to a single keyframe. A failed read leaves the loop.
        while (auto batch = vs->try_read_rtcp()) {
          if (!*batch) break;
          for (const auto& p : **batch)
            if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(p)) key_wanted = true;
        }
      }
      if (opt.av1) {
        // One frame OBU; the viewer never decodes it.
        const std::uint8_t obu[] = {0x32, 0x04, 1, 2, 3, 4};
        (void)v->write_sample({base::Bytes::copy_from(std::span<const std::uint8_t>(obu)), 40ms});
        // Skips the H.264 encoder, so recent_pictures stays empty on an AV1 host.
        continue;
      }
      auto au = (*enc)->encode_next(key_wanted);
      // key_wanted is cleared only after a successful encode, so a keyframe request outlives a
      // failed one.
      if (!au) continue;
      key_wanted = false;
      {
        // Recorded before the sample is written, so a picture the viewer shows is already there to
        // compare with. Forty pictures at 40 ms cover the last 1.6 s.
        std::lock_guard lock(mu);
        pictures.push_back((*enc)->last_picture());
        if (pictures.size() > 40) pictures.pop_front();
      }
      (void)v->write_sample({*au, 40ms});
    }
  }
};

StandInHost::StandInHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<StandInHost>> StandInHost::start(StandInOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  auto [ctx, crx] = base::unbounded<ClientMsg>();
  impl->commands_tx = std::move(ctx);
  impl->commands_rx = std::move(crx);
  // Comes before the thread starts, so a failure can return without a running thread to stop and
  // join.
  if (auto r = impl->build_api(); !r) return std::unexpected(r.error());
  impl->thread = std::thread([i = impl.get()] { i->io.run(); });

  ClientMsg::Hello hello;
  hello.name = "stand-in";
  hello.role = core::protocol::Role::Host;
  hello.pass = impl->opt.pass;
  hello.fps = 25;
  hello.width = static_cast<std::uint32_t>(impl->opt.width);
  hello.height = static_cast<std::uint32_t>(impl->opt.height);
  std::promise<std::expected<signal::Joined, signal::Error>> joined;
  auto fut = joined.get_future();
  // The lambda captures nothing: its arguments live in the coroutine's frame, while captures would
  // go with the temporary lambda at the end of this statement.
  asio::co_spawn(
      impl->io,
      [](std::string base, core::id::RoomCode room, ClientMsg hello,
         std::promise<std::expected<signal::Joined, signal::Error>>* p) -> asio::awaitable<void> {
        p->set_value(co_await signal::join(std::move(base), room, std::move(hello)));
      }(impl->opt.base_url, impl->opt.room, ClientMsg(std::move(hello)), &joined),
      asio::detached);
  // Blocks until the join has its result, which the asio thread delivers; calling start from that
  // thread would hang.
  auto j = fut.get();
  // Wrapped before the result is checked, so that on a failed join the destructor stops the
  // context and joins the thread. Destroying a joinable std::thread would end the process.
  std::unique_ptr<StandInHost> host(new StandInHost(std::move(impl)));
  if (!j) return std::unexpected(j.error().to_error());
  Impl* i = host->impl_.get();
  // The sender must be in place before run and the pump start, since offer_to copies it into its
  // candidate callback.
  i->out = j->connection.outgoing;
  i->signalling = std::move(j->connection.tasks);
  asio::co_spawn(i->io, i->run(std::move(j->connection.incoming)), asio::detached);
  i->pump = std::thread([i] { i->pump_media(); });
  return host;
}

StandInHost::~StandInHost() {
  impl_->stopping = true;
  // Joined first, so that nothing writes to the tracks while they are released. After a failed
  // join the pump was never started, hence the check.
  if (impl_->pump.joinable()) impl_->pump.join();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->conn) impl_->conn->close();
    impl_->conn.reset();
    impl_->video_sender.reset();
    impl_->video.reset();
    impl_->audio.reset();
  }
  // The connection's objects and the mux post their last work to the
  // runtime: it must still be there when they go.
  impl_->api.reset();
  impl_->commands_tx.reset();
  impl_->out.reset();
  impl_->work.reset();
  // Makes io.run() return even though coroutines may still be waiting; they are destroyed later
  // with the context.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Returns at once if the current connection has already been up; after a new offer it waits for
// that one instead.
bool StandInHost::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->connected; });
}

// Empty until the first offer has been prepared.
std::string StandInHost::guest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->guest;
}

int StandInHost::offers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->offers;
}

// Returns copies, oldest first, so the caller can compare them while the pump goes on adding and
// dropping pictures.
std::vector<std::vector<std::uint8_t>> StandInHost::recent_pictures() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->pictures.begin(), impl_->pictures.end()};
}

int StandInHost::width() const { return impl_->opt.width; }
int StandInHost::height() const { return impl_->opt.height; }

// Returns without waiting for the server: the command is only queued here, and run sends it on.
void StandInHost::kick(const std::string& peer_id) {
  impl_->commands_tx.try_push(ClientMsg(ClientMsg::Kick{core::id::PeerId(peer_id)}));
}

void StandInHost::bye() { impl_->commands_tx.try_push(ClientMsg(ClientMsg::Bye{})); }

}  // namespace tavro::tests::viewer
