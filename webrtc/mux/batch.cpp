#include "webrtc/mux/batch.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace tavro::webrtc::mux {
namespace {

// A batch holds about one frame's share for one viewer between the
// writer's yields; past these it sends early rather than grow.
constexpr std::size_t kMaxEntries = 128;
constexpr std::size_t kMaxBytes = 192 * 1024;
// The kernel's limits for one segmentation offload send (64 segments, and
// the IP datagram that carries them), with room for the headers.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 60000;
constexpr std::size_t kMaxMmsg = 64;

struct Entry {
  BatchTarget* target;
  std::size_t offset;
  std::size_t size;
  base::SocketAddr to;
};

struct State {
  int depth = 0;
  std::vector<std::uint8_t> storage;
  std::vector<Entry> entries;
  std::vector<std::shared_ptr<BatchTarget>> keep;  // one per run of one target
  std::vector<OutDatagram> out;
};

thread_local State state;

// sendmmsg over `ds`; returns how many went out. A datagram the kernel
// refuses is skipped; a full socket buffer drops the rest, as a plain send
// without waiting would.
std::size_t send_mmsg(int fd, bool v6, std::span<const OutDatagram> ds) {
  std::size_t sent = 0;
  mmsghdr msgs[kMaxMmsg];
  iovec iov[kMaxMmsg];
  sockaddr_storage addrs[kMaxMmsg];
  std::size_t i = 0;
  while (i < ds.size()) {
    const std::size_t n = std::min(kMaxMmsg, ds.size() - i);
    for (std::size_t k = 0; k < n; ++k) {
      const auto& d = ds[i + k];
      iov[k] = {const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
      std::memset(&msgs[k], 0, sizeof(mmsghdr));
      msgs[k].msg_hdr.msg_name = &addrs[k];
      msgs[k].msg_hdr.msg_namelen = destination_on_socket(v6, d.to).to_sockaddr(addrs[k]);
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r;
    do {
      r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return sent;
      i += 1;  // the first one is refused (an unreachable address, say)
      continue;
    }
    sent += static_cast<std::size_t>(r);
    i += r == 0 ? 1 : static_cast<std::size_t>(r);
  }
  return sent;
}

enum class Gso { Sent, Refused, Unsupported, Full };

Gso send_gso(int fd, bool v6, std::span<const OutDatagram> run, std::size_t segment) {
  iovec iov[kMaxSegments];
  for (std::size_t k = 0; k < run.size(); ++k) iov[k] = {const_cast<std::uint8_t*>(run[k].bytes.data()), run[k].bytes.size()};
  sockaddr_storage addr{};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = destination_on_socket(v6, run[0].to).to_sockaddr(addr);
  msg.msg_iov = iov;
  msg.msg_iovlen = run.size();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
  ssize_t r;
  do {
    r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) return Gso::Sent;
  switch (errno) {
    case EAGAIN:
    case ENOBUFS: return Gso::Full;
    // No checksum offload on the way out, or no such option at all.
    case EIO:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return Gso::Unsupported;
    // A segment above the path's MTU, too many, and the like: these
    // datagrams go one by one.
    default: return Gso::Refused;
  }
}

}  // namespace

base::SocketAddr destination_on_socket(bool v6, const base::SocketAddr& to) {
  if (v6 && to.is_v4()) return base::SocketAddr(to.ip().to_v4_mapped(), to.port());
  if (!v6 && to.is_v6() && to.ip().is_v4_mapped()) return base::SocketAddr(to.ip().unmapped(), to.port());
  return to;
}

base::Result<std::size_t> send_datagram(int fd, std::span<const std::uint8_t> bytes, const base::SocketAddr& dest) {
  sockaddr_storage ss{};
  const unsigned len = dest.to_sockaddr(ss);
  ssize_t n;
  do {
    n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss),
                 len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(base::Error::from_errno(errno).context(fmt::format("send to {}", dest)));
  return static_cast<std::size_t>(n);
}

SendBatch::SendBatch() { ++state.depth; }

SendBatch::~SendBatch() {
  if (--state.depth == 0) flush();
}

bool SendBatch::active() { return state.depth > 0; }

void SendBatch::add(BatchTarget& target, std::span<const std::uint8_t> bytes, const base::SocketAddr& to) {
  if (state.entries.size() >= kMaxEntries || state.storage.size() + bytes.size() > kMaxBytes) flush();
  const std::size_t offset = state.storage.size();
  state.storage.insert(state.storage.end(), bytes.begin(), bytes.end());
  state.entries.push_back({&target, offset, bytes.size(), to});
  if (state.keep.empty() || state.keep.back().get() != &target) state.keep.push_back(target.keep_alive());
}

void SendBatch::flush() {
  if (state.entries.empty()) return;
  // Taken out first: a target that sends again while flushing starts afresh.
  std::vector<Entry> entries;
  entries.swap(state.entries);
  std::vector<std::uint8_t> storage;
  storage.swap(state.storage);
  std::vector<std::shared_ptr<BatchTarget>> keep;
  keep.swap(state.keep);
  std::vector<OutDatagram> out;
  out.swap(state.out);
  std::size_t i = 0;
  while (i < entries.size()) {
    BatchTarget* target = entries[i].target;
    out.clear();
    for (; i < entries.size() && entries[i].target == target; ++i) {
      out.push_back({std::span<const std::uint8_t>(storage.data() + entries[i].offset, entries[i].size), entries[i].to});
    }
    target->send_batched(out);
  }
  // The buffers go back for the next batch, emptied but not freed.
  entries.clear();
  storage.clear();
  keep.clear();
  out.clear();
  if (state.entries.empty()) {
    state.entries.swap(entries);
    state.storage.swap(storage);
    state.keep.swap(keep);
    state.out.swap(out);
  }
}

std::size_t send_datagrams(int fd, bool v6, std::span<const OutDatagram> ds, std::atomic<bool>& gso) {
  std::size_t sent = 0;
  std::size_t single_from = 0;  // start of datagrams not yet sent, that form no run
  std::size_t i = 0;
  while (i < ds.size()) {
    std::size_t j = i + 1;
    const std::size_t segment = ds[i].bytes.size();
    if (gso.load(std::memory_order_relaxed)) {
      std::size_t total = segment;
      while (j < ds.size() && j - i < kMaxSegments && ds[j].to == ds[i].to) {
        const std::size_t s = ds[j].bytes.size();
        if (s > segment || s == 0 || total + s > kMaxGsoBytes) break;
        total += s;
        ++j;
        if (s < segment) break;  // only the last may be shorter
      }
    }
    if (j - i < 2) {
      i = j;
      continue;
    }
    if (single_from < i) sent += send_mmsg(fd, v6, ds.subspan(single_from, i - single_from));
    const auto run = ds.subspan(i, j - i);
    switch (send_gso(fd, v6, run, segment)) {
      case Gso::Sent: sent += run.size(); break;
      case Gso::Full: return sent;
      case Gso::Unsupported:
        gso.store(false, std::memory_order_relaxed);
        [[fallthrough]];
      case Gso::Refused: sent += send_mmsg(fd, v6, run); break;
    }
    i = j;
    single_from = j;
  }
  if (single_from < ds.size()) sent += send_mmsg(fd, v6, ds.subspan(single_from));
  return sent;
}

void size_media_buffers(int fd) {
  // The kernel doubles what it is given, up to net.core.[rw]mem_max.
  const int size = 2 * 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace tavro::webrtc::mux
