// Thread names.
//
// Linux keeps at most 15 bytes of a thread's name (pthread_setname_np fails
// outright on a longer one), while this system's names run longer
// ("tavro-svtav1-enc"). Names are cut at the end so the "tavro-"/"tavro."
// prefix that tools filter on survives, and never inside a UTF-8 sequence.
#pragma once

#include <string>
#include <string_view>

namespace tavro::platform {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the kernel will keep it.
std::string cut_thread_name(std::string_view name);

// Names the calling thread; returns the name actually set.
std::string set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel reports it.
std::string current_thread_name();

}  // namespace tavro::platform
