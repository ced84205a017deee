/*
 * Keeps the installed encoder back end in one process-wide slot and forwards session creation to
 * it.
 */
#include "platform/compression.h"

#include "platform/backend_slot.h"

namespace tavro::platform::compression {

namespace {
BackendSlot<Backend> g_backend;
}  // namespace

void set_backend(std::shared_ptr<Backend> backend) { g_backend.set(std::move(backend)); }

std::shared_ptr<Backend> backend() { return g_backend.get(); }

Status create_session(int width, int height, Codec codec, const EncoderSpecification* specification,
                      OutputCallback callback, void* refcon, std::shared_ptr<Session>* out) {
  // Cleared first, so a failed call cannot leave the caller holding an earlier session.
  if (out) out->reset();
  auto b = backend();
  // A missing back end is reported ahead of bad arguments.
  if (!b) return kCouldNotFindVideoEncoderErr;
  if (!out || !callback || width <= 0 || height <= 0) return kParameterErr;
  return b->create_session(width, height, codec, specification, callback, refcon, out);
}

}  // namespace tavro::platform::compression
