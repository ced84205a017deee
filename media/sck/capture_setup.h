// What to capture and how: the content filter for a capture kind and target,
// and the stream configuration every capture of this library uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/screen_capture.h"

namespace tavro::media::sck {

// Capture kinds of the C interface.
inline constexpr int32_t kKindDisplay = 0;
inline constexpr int32_t kKindWindow = 1;
inline constexpr int32_t kKindTestPattern = 2;
inline constexpr int32_t kKindPipe = 3;

// Errors of the content filter, in this domain.
inline constexpr const char* kSckErrorDomain = "tavro.sck";
inline constexpr int kSckErrorWindowNotFound = 1;
inline constexpr int kSckErrorNoDisplay = 2;

using ContentFilterHandler =
    std::function<void(std::optional<platform::screen_capture::ContentFilter>, std::optional<platform::screen_capture::Error>)>;

// Kind 1: the on-screen window whose number is the target. Any other kind: the
// display whose id is the target's low 32 bits, else the first display.
// The handler runs on a background thread.
void make_sc_content_filter(int32_t kind, uint64_t target, ContentFilterHandler handler);

platform::screen_capture::StreamConfiguration make_sc_stream_configuration(int32_t width, int32_t height, int32_t fps);

// The picture sizes captures and the encoder work in: even, at least 2.
inline int32_t even_at_least_2(int32_t v) { return v <= 2 ? 2 : (v & ~1); }

// Stops a stream and waits for it, at most 2 s.
void stop_stream_and_wait(const std::shared_ptr<platform::screen_capture::Stream>& stream);

}  // namespace tavro::media::sck
