/*
 * Turns operating system error codes into readable text and joins a chain of causes into one line.
 */
#include "base/error.h"

#include <cstring>

namespace tavro::base {

Error Error::from_errno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, err));
}

Error Error::from_code(const std::error_code& ec) {
  // Both categories hold errno values on POSIX; others supply their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return Error(ec.message());
}

std::string Error::chain() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace tavro::base
