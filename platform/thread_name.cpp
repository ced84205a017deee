#include "platform/thread_name.h"

#include <pthread.h>

namespace tavro::platform {

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  std::size_t end = kMaxThreadNameBytes;
  // Back off over continuation bytes so a multi-byte character is dropped whole.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

std::string set_current_thread_name(std::string_view name) {
  std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
  return cut;
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace tavro::platform
