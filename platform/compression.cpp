#include "platform/compression.h"

#include <mutex>

namespace tavro::platform::compression {

namespace {
std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;
}  // namespace

void set_backend(std::shared_ptr<Backend> backend) {
  std::lock_guard lk(g_backend_mutex);
  g_backend = std::move(backend);
}

std::shared_ptr<Backend> backend() {
  std::lock_guard lk(g_backend_mutex);
  return g_backend;
}

Status create_session(int width, int height, Codec codec, const EncoderSpecification* specification,
                      OutputCallback callback, void* refcon, std::shared_ptr<Session>* out) {
  if (out) out->reset();
  auto b = backend();
  if (!b) return kCouldNotFindVideoEncoderErr;
  if (!out || !callback || width <= 0 || height <= 0) return kParameterErr;
  return b->create_session(width, height, codec, specification, callback, refcon, out);
}

}  // namespace tavro::platform::compression
