// Sending many datagrams with few system calls.
//
// A host sends every viewer the same frame as dozens of packets of one size
// to one address, and a system call per packet costs more than protecting
// the packet. While a SendBatch is open on a thread, the mux gathers what is
// sent from that thread and hands it to its connection in one go when the
// batch closes: a run of equal-sized datagrams to one address becomes one
// UDP segmentation-offload send, anything else one sendmmsg.
//
//   {
//     mux::SendBatch batch;                  // this thread's sends wait...
//     for (auto& p : packets) track.write_rtp(p);
//   }                                        // ...and leave here, in order
//
// Never keep a batch open across a suspension point: it belongs to the
// thread, not to the coroutine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/net.h"

namespace tavro::webrtc::mux {

struct OutDatagram {
  std::span<const std::uint8_t> bytes;
  base::SocketAddr to;
};

// What a batch flushes into (the mux core of a connection).
class BatchTarget {
 public:
  virtual ~BatchTarget() = default;
  virtual void send_batched(std::span<const OutDatagram> datagrams) = 0;
  // A reference that keeps the target until its datagrams are sent; asked
  // once per run of datagrams, not per datagram, as every thread's sends
  // would otherwise meet on the one reference count.
  virtual std::shared_ptr<BatchTarget> keep_alive() = 0;
};

class SendBatch {
 public:
  // A batch opened inside another adds nothing: the outer one flushes.
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Whether a batch is open on this thread.
  static bool active();
  // Copies the datagram into this thread's batch, for `target` to send when
  // the batch closes (or fills up). Only while active().
  static void add(BatchTarget& target, std::span<const std::uint8_t> bytes, const base::SocketAddr& to);
  // Sends what has gathered so far.
  static void flush();
};

// Where a datagram for `to` goes on a socket of the given family: an IPv4
// destination on an IPv6 socket becomes ::ffff:a.b.c.d, and an IPv4-mapped
// one on an IPv4 socket plain IPv4.
base::SocketAddr destination_on_socket(bool v6, const base::SocketAddr& to);

// Sends one datagram to `dest` (already in the socket's family) on a UDP
// descriptor, without waiting. The descriptor, not an asio socket object:
// sends come from every peer connection's thread while the mux receives.
base::Result<std::size_t> send_datagram(int fd, std::span<const std::uint8_t> bytes, const base::SocketAddr& dest);

// Sends `datagrams` on a UDP socket without waiting, in order, and returns
// how many of them went out. `v6` tells an IPv6 socket (IPv4 destinations
// are sent to their mapped form) from an IPv4 one. Runs of equal-sized
// datagrams to one address (the last may be shorter) go as one segmentation
// offload send while `gso` holds; a kernel or device that refuses it clears
// `gso` and the datagrams go by sendmmsg.
std::size_t send_datagrams(int fd, bool v6, std::span<const OutDatagram> datagrams, std::atomic<bool>& gso);

// Gives a media socket buffers for bursts: a keyframe to every viewer
// leaves at once, and a keyframe arrives as a hundred packets or more.
// The system's limits still apply; failure is not an error.
void size_media_buffers(int fd);

}  // namespace tavro::webrtc::mux
