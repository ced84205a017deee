#pragma once

#include <memory>
#include <mutex>

namespace tavro::platform {

// The process-wide back end of one platform service. Callers take a
// reference for the length of one call, so a back end swapped by a test
// stays alive until the calls that already hold it return.
template <class Backend>
class BackendSlot {
 public:
  void set(std::shared_ptr<Backend> backend) {
    std::lock_guard lk(mutex_);
    backend_ = std::move(backend);
  }
  std::shared_ptr<Backend> get() const {
    std::lock_guard lk(mutex_);
    return backend_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace tavro::platform
