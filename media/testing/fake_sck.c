/* Stand-ins of the capture library with exports left out, for the binding
 * tests: WITHOUT_I420 leaves out the two I420 functions, WITHOUT_VT_STOP
 * leaves out tavro_vt_stop. */
#include <stddef.h>

#include "media/sck/tavro_sck.h"

/* Keeps the functions visible to a dynamic lookup even when the library is built with hidden
   visibility by default. */
#define EXPORT __attribute__((visibility("default")))

EXPORT void* tavro_vt_start(int32_t w, int32_t h, int32_t fps, int32_t kbps, int32_t gop, int32_t kind,
                            uint64_t target, TavroEncodedFrameCallback cb, void* user) {
  (void)w, (void)h, (void)fps, (void)kbps, (void)gop, (void)kind, (void)target, (void)cb, (void)user;
  /* No handle is returned and cb is never called, so no frame can come from this library. */
  return NULL;
}
/* Only tells null from non-null; the handle is never dereferenced, so any non-null pointer will
   do. */
EXPORT bool tavro_vt_force_idr(void* c) { return c != NULL; }
EXPORT bool tavro_vt_set_bitrate(void* c, int32_t kbps) { return c != NULL && kbps > 0; }
#ifndef WITHOUT_VT_STOP
EXPORT void tavro_vt_stop(void* c) { (void)c; }
#endif
#ifndef WITHOUT_I420
EXPORT void* tavro_sck_i420_start(int32_t w, int32_t h, int32_t fps, int32_t kind, uint64_t target,
                                  TavroI420Callback cb, void* user) {
  (void)w, (void)h, (void)fps, (void)kind, (void)target, (void)cb, (void)user;
  /* As with tavro_vt_start, the start yields no handle and no callback. */
  return NULL;
}
EXPORT void tavro_sck_i420_stop(void* c) { (void)c; }
#endif
EXPORT int32_t tavro_sck_start(int32_t w, int32_t h, int32_t fps, int32_t fd, int32_t kind, uint64_t target) {
  (void)w, (void)h, (void)fps, (void)fd, (void)kind, (void)target;
  /* Returns at once, with nothing written to fd. */
  return 1;
}
EXPORT void tavro_sck_stop(void) {}
