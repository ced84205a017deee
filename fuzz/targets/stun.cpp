// STUN messages: the parser, the cheap demultiplexing peeks, every typed
// accessor, integrity and fingerprint checks; a parsed message rebuilt
// attribute by attribute parses again to the same attributes.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "webrtc/stun/message.h"

using namespace tavro::webrtc;

// Raw bytes go through the quick peeks and then the full parser, and the two must agree on what
// they saw. A message that parses is rebuilt with a fresh integrity and fingerprint under a fixed
// key, parsed again, and compared attribute by attribute with the first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  bool looks = stun::is_stun(bytes);
  auto cls = stun::peek_class(bytes);
  FUZZ_CHECK(cls.has_value() == looks);
  FUZZ_CHECK(stun::peek_transaction_id(bytes).has_value() == looks);
  (void)stun::peek_username(bytes);

  auto m = stun::Message::parse(bytes);
  if (!m) return 0;
  // Checked before the class is dereferenced below: together with the equality above it proves
  // that the peek returned a value.
  FUZZ_CHECK(looks);
  FUZZ_CHECK(*cls == m->cls());
  (void)m->username();
  (void)m->software();
  (void)m->realm();
  (void)m->nonce();
  (void)m->xor_mapped_address();
  (void)m->mapped_address();
  (void)m->priority();
  (void)m->use_candidate();
  (void)m->ice_controlling();
  (void)m->ice_controlled();
  (void)m->error_code();
  (void)m->unknown_attributes();
  (void)m->unknown_comprehension_required();
  (void)m->verify_integrity(std::string_view("key"));
  if (m->has_fingerprint()) (void)m->verify_fingerprint();

  // Room for the integrity and fingerprint the copy gets.
  if (m->attributes().size() + 2 > stun::kMaxAttributes || size > 60000) return 0;
  stun::Builder b(m->cls(), m->method(), m->transaction_id());
  // Holds only types, offsets and lengths into the first message, whose bytes are read again in
  // the comparison.
  std::vector<stun::Message::Attribute> kept;
  for (const auto& a : m->attributes()) {
    // The old values were computed over the original message, and the copy gets its own, so these
    // two types are left out here and in the comparison.
    if (a.type == stun::attr::kMessageIntegrity || a.type == stun::attr::kFingerprint) continue;
    b.raw(a.type, m->bytes().subspan(a.offset, a.length));
    kept.push_back(a);
  }
  // The fingerprint must come last because it covers the integrity attribute as well.
  b.message_integrity(std::string_view("key")).fingerprint();
  auto again = stun::Message::parse(b.bytes());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->cls() == m->cls() && again->method() == m->method());
  FUZZ_CHECK(again->transaction_id() == m->transaction_id());
  FUZZ_CHECK(again->verify_integrity(std::string_view("key")));
  FUZZ_CHECK(again->verify_fingerprint());
  // Counts copied attributes only: with three kept, the new message holds five and this ends at 3.
  std::size_t i = 0;
  for (const auto& a : again->attributes()) {
    if (a.type == stun::attr::kMessageIntegrity || a.type == stun::attr::kFingerprint) continue;
    // The bound is tested first, so an extra attribute fails the check before kept is indexed.
    FUZZ_CHECK(i < kept.size() && a.type == kept[i].type && a.length == kept[i].length);
    auto x = again->bytes().subspan(a.offset, a.length);
    auto y = m->bytes().subspan(kept[i].offset, kept[i].length);
    FUZZ_CHECK(std::equal(x.begin(), x.end(), y.begin(), y.end()));
    ++i;
  }
  // Catches attributes missing from the end, which the loop alone would not notice.
  FUZZ_CHECK(i == kept.size());
  return 0;
}
