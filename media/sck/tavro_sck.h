/* The C interface of the capture library libtavro_sck.
 *
 * The application never links the library: it loads it at run time and looks
 * these nine functions up by name. The types below are for that binding.
 *
 * Failures are reported only through NULL, false or 0 (1 for
 * tavro_sck_start) and single lines on standard error beginning with
 * "vtenc: ", "vtenc-sck: ", "sck-i420: " or "sck-video: ".
 *
 * Data handed to a callback is valid only while the callback runs. The user
 * pointer is never read or freed by the library; no callback runs after the
 * matching stop function has returned, so the caller may free it then.
 *
 * The three start functions block until their capture runs or has failed,
 * for at most 10 seconds: a capture that has not started by then counts as
 * failed (NULL, or 1 from tavro_sck_start, with a line ending "capture did
 * not start within 10000 ms"), and one that starts later is stopped again.
 * The descriptor given to tavro_sck_start becomes the library's once its
 * capture output is made; a start that fails before that, the time limit
 * included, leaves it open and the caller's.
 *
 * A capture that ends on its own (its window closed, its display gone) says
 * so on standard error and delivers nothing more; the encoder no longer
 * re-sends its last picture, so its callback falls silent until the caller
 * stops it.
 */
#ifndef TAVRO_MEDIA_SCK_TAVRO_SCK_H
#define TAVRO_MEDIA_SCK_TAVRO_SCK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One Annex-B access unit (4-byte start codes; SPS and PPS first on a key
 * frame), on the encoder's output thread. pts_ns is 0 when not known. */
typedef void (*TavroEncodedFrameCallback)(const uint8_t* data, int32_t length, bool keyframe, uint64_t pts_ns,
                                          void* user);

/* One I420 picture (Y, then Cb, then Cr, no padding), on the capture's queue
 * "tavro.sck.i420". pts_ns is 0 when not known. */
typedef void (*TavroI420Callback)(const uint8_t* data, int32_t length, uint64_t pts_ns, void* user);

/* kind: 0 display (target: display id in the low 32 bits), 1 window (target:
 * window number), 2 test pattern, 3 raw NV12 frames read from the descriptor
 * in the target's low 32 bits. */
void* tavro_vt_start(int32_t width, int32_t height, int32_t fps, int32_t kbps, int32_t gop, int32_t kind,
                     uint64_t target, TavroEncodedFrameCallback callback, void* user);
bool tavro_vt_force_idr(void* context);
bool tavro_vt_set_bitrate(void* context, int32_t kbps);
void tavro_vt_stop(void* context);

void* tavro_sck_i420_start(int32_t width, int32_t height, int32_t fps, int32_t kind, uint64_t target,
                           TavroI420Callback callback, void* user);
void tavro_sck_i420_stop(void* context);

/* RGB, 3 bytes per pixel, rows top first; at most 480 x 480. */
int32_t tavro_sck_preview_rgb(uint8_t* dst, int32_t capacity, uint32_t* width_out, uint32_t* height_out);

int32_t tavro_sck_start(int32_t width, int32_t height, int32_t fps, int32_t fd, int32_t kind, uint64_t target);
void tavro_sck_stop(void);

typedef void* (*TavroVtStartFn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint64_t,
                                TavroEncodedFrameCallback, void*);
typedef bool (*TavroVtForceIdrFn)(void*);
typedef bool (*TavroVtSetBitrateFn)(void*, int32_t);
typedef void (*TavroVtStopFn)(void*);
typedef void* (*TavroSckI420StartFn)(int32_t, int32_t, int32_t, int32_t, uint64_t, TavroI420Callback, void*);
typedef void (*TavroSckI420StopFn)(void*);
typedef int32_t (*TavroSckPreviewRgbFn)(uint8_t*, int32_t, uint32_t*, uint32_t*);
typedef int32_t (*TavroSckStartFn)(int32_t, int32_t, int32_t, int32_t, int32_t, uint64_t);
typedef void (*TavroSckStopFn)(void);

#ifdef __cplusplus
}
#endif

#endif
