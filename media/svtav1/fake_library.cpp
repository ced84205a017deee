// A stand-in for the encoder library with the same entry-point names, built
// in variants that lack an entry point or the version text, so the binding
// can be tried on every shape a library may have.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifdef FAKE_VERSION
EXPORT const char* svt_av1_get_version() { return FAKE_VERSION; }
#endif
EXPORT std::int32_t svt_av1_enc_init_handle(void**, void*, void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_parse_parameter(void*, const char*, const char*) { return 0; }
EXPORT std::int32_t svt_av1_enc_set_parameter(void*, void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_init(void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_stream_header(void*, void**) { return 0; }
EXPORT std::int32_t svt_av1_enc_stream_header_release(void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_send_picture(void*, void*) { return 0; }
#ifndef FAKE_NO_GET_PACKET
EXPORT std::int32_t svt_av1_enc_get_packet(void*, void**, std::uint8_t) { return 0; }
#endif
EXPORT void svt_av1_enc_release_out_buffer(void**) {}
EXPORT std::int32_t svt_av1_enc_deinit(void*) { return 0; }
EXPORT std::int32_t svt_av1_enc_deinit_handle(void*) { return 0; }
