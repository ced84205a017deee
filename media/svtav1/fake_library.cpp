// A stand-in for the encoder library with the same entry-point names, built
// in variants that lack an entry point or the version text, so the binding
// can be tried on every shape a library may have. The recording variant
// also keeps the records it is handed, for the encoder's layout tests,
// answers each picture at once with a small temporal unit, and counts the
// instances alive (each takes 20 ms to make and 20 ms to release, as a real
// one takes a while).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr std::int32_t kEmptyQueue = static_cast<std::int32_t>(0x80002033u);
#ifdef FAKE_PIC_TYPE_AT
// One per instance: the pictures whose output has not been taken.
struct Handle {
  int pending = 0;
};
std::uint8_t last_header[160];
std::uint8_t last_picture[96];
std::uint8_t last_node[32];
std::uint32_t last_node_data[2];
bool node_seen = false;
const std::uint8_t kSeq[] = {0x0A, 0x01, 0x00};
const std::uint8_t kFrame[] = {0x12, 0x00, 0x32, 0x01, 0x00};
alignas(8) std::uint8_t out_header[160];
alignas(8) std::uint8_t seq_header[160];
std::uint32_t next_type = 3;
std::uint32_t next_flags = 0;
std::atomic<int> alive{0}, most_alive{0}, made{0};
std::uint32_t u32_at(const std::uint8_t* p, int at) {
  std::uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
void* ptr_at(const std::uint8_t* p, int at) {
  void* v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
void fill_out(std::uint8_t* h, const std::uint8_t* data, std::uint32_t len, std::uint32_t type) {
  std::memset(h, 0, 160);
  const void* d = data;
  std::memcpy(h + 8, &d, sizeof d);
  std::memcpy(h + 16, &len, 4);
  std::memcpy(h + FAKE_PIC_TYPE_AT, &type, 4);
}
#endif
}  // namespace

#ifdef FAKE_VERSION
EXPORT const char* svt_av1_get_version() { return FAKE_VERSION; }
#endif
#ifdef FAKE_PIC_TYPE_AT
EXPORT std::int32_t svt_av1_enc_init_handle(void** h, void*, void*) {
  const int now = ++alive;
  ++made;
  for (int m = most_alive; now > m && !most_alive.compare_exchange_weak(m, now);) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  *h = new Handle;
  return 0;
}
EXPORT std::int32_t svt_av1_enc_deinit_handle(void* h) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  delete static_cast<Handle*>(h);
  --alive;
  return 0;
}
// The instances alive now, the most there ever were at once, and all made.
EXPORT void fake_instances(int* now, int* most, int* all) {
  *now = alive;
  *most = most_alive;
  *all = made;
}
EXPORT std::int32_t svt_av1_enc_stream_header(void*, void** out) {
  fill_out(seq_header, kSeq, sizeof kSeq, 0);
  *out = seq_header;
  return 0;
}
EXPORT std::int32_t svt_av1_enc_send_picture(void* handle, void* hdr) {
  auto* h = static_cast<const std::uint8_t*>(hdr);
  std::memcpy(last_header, h, u32_at(h, 0) <= sizeof last_header ? u32_at(h, 0) : sizeof last_header);
  if (auto* pic = static_cast<const std::uint8_t*>(ptr_at(h, 8))) std::memcpy(last_picture, pic, FAKE_PICTURE_SIZE);
  node_seen = false;
  if (auto* node = static_cast<const std::uint8_t*>(ptr_at(h, 24))) {
    std::memcpy(last_node, node, sizeof last_node);
    std::memcpy(last_node_data, ptr_at(node, 8), sizeof last_node_data);
    node_seen = true;
  }
  next_type = u32_at(h, FAKE_PIC_TYPE_AT) == 3 ? 3 : 4;
  next_flags = u32_at(h, FAKE_FLAGS_AT) & 1;
  ++static_cast<Handle*>(handle)->pending;
  return 0;
}
EXPORT std::int32_t svt_av1_enc_get_packet(void* handle, void** out, std::uint8_t) {
  int& pending = static_cast<Handle*>(handle)->pending;
  if (pending == 0) return kEmptyQueue;
  --pending;
  fill_out(out_header, kFrame, sizeof kFrame, next_type);
  std::memcpy(out_header + FAKE_FLAGS_AT, &next_flags, 4);
  *out = out_header;
  return 0;
}
// What the last send_picture was handed: the buffer header, the picture
// record and, when one came, the private-data node and its two words.
EXPORT bool fake_last_send(std::uint8_t* header, std::uint8_t* picture, std::uint8_t* node, std::uint32_t* node_data) {
  std::memcpy(header, last_header, sizeof last_header);
  std::memcpy(picture, last_picture, sizeof last_picture);
  std::memcpy(node, last_node, sizeof last_node);
  std::memcpy(node_data, last_node_data, sizeof last_node_data);
  return node_seen;
}
#else
EXPORT std::int32_t svt_av1_enc_init_handle(void**, void*, void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_deinit_handle(void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_stream_header(void*, void**) { return 0; }
EXPORT std::int32_t svt_av1_enc_send_picture(void*, void*) { return 0; }
#ifndef FAKE_NO_GET_PACKET
EXPORT std::int32_t svt_av1_enc_get_packet(void*, void**, std::uint8_t) { return 0; }
#endif
#endif
EXPORT std::int32_t svt_av1_enc_parse_parameter(void*, const char*, const char*) { return 0; }
EXPORT std::int32_t svt_av1_enc_set_parameter(void*, void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_init(void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_stream_header_release(void*) { return 0; }
EXPORT void svt_av1_enc_release_out_buffer(void** h) { *h = nullptr; }
EXPORT std::int32_t svt_av1_enc_deinit(void*) { return 0; }
