#include "media/svtav1/obu.h"

#include <gtest/gtest.h>

namespace tavro::media::svtav1::obu {
namespace {

using V = std::vector<std::uint8_t>;

// Sequence header OBU with a size field: type 1 -> 0x0A.
const V kSeq = {0x0A, 0x03, 0xAA, 0xBB, 0xCC};
const V kTd = {0x12, 0x00};
const V kFrame = {0x32, 0x02, 0x11, 0x22};  // type 6, size 2

V cat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Av1Obu, ExtractSequenceHeader) {
  struct Case {
    const char* what;
    V tu;
    std::optional<V> expected;
  } cases[] = {
      {"after a temporal delimiter", cat({kTd, kSeq, kFrame}), kSeq},
      {"only a frame", cat({kTd, kFrame}), std::nullopt},
      {"empty", {}, std::nullopt},
      {"forbidden bit", {0x8A, 0x00}, std::nullopt},
      {"size beyond the unit", {0x0A, 0x09, 0x01}, std::nullopt},
      {"truncated size", {0x12, 0x80}, std::nullopt},
      {"six-byte size", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {"extension byte kept", {0x0E, 0x55, 0x01, 0x77}, V{0x0E, 0x55, 0x01, 0x77}},
      {"extension cut off", {0x0E}, std::nullopt},
      // Without a size field a sequence header runs to the end and is given one.
      {"no size field", cat({kTd, V{0x08, 0xAA, 0xBB}}), V{0x0A, 0x02, 0xAA, 0xBB}},
      {"frame without size field", {0x30, 0x01, 0x02}, std::nullopt},
      // A 4-byte length prefix in front (first byte with bit 7 set) is skipped.
      {"length prefix", cat({V{0x80, 0, 0, 9}, kSeq}), kSeq},
  };
  for (const auto& c : cases) EXPECT_EQ(av1_extract_sequence_header_obu(c.tu), c.expected) << c.what;
}

TEST(Av1Obu, EnsureKeyframeSequenceHeader) {
  const V h = {0x0A, 0x01, 0xEE};
  struct Case {
    const char* what;
    V tu, cached, expected;
  } cases[] = {
      {"after the delimiter", cat({kTd, kFrame}), h, cat({kTd, h, kFrame})},
      {"in front without a delimiter", kFrame, h, cat({h, kFrame})},
      {"already has one", cat({kTd, kSeq, kFrame}), h, cat({kTd, kSeq, kFrame})},
      {"nothing cached", cat({kTd, kFrame}), {}, cat({kTd, kFrame})},
  };
  for (const auto& c : cases) {
    auto out = ensure_keyframe_sequence_header(c.tu, c.cached);
    EXPECT_EQ(V(out.begin(), out.end()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tavro::media::svtav1::obu
