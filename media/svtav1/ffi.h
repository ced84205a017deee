// The SVT-AV1 encoder library, found and bound at run time.
//
// The program never links the library: load_library() searches for the file
// once per process, binds its entry points by name and decides which
// generation of the library's interface it speaks. The answer, a table or
// "not available", never changes afterwards and the library is never
// unloaded.
//
//   const SvtAv1Api* api = svtav1::load_library();   // nullptr: not available
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::media::svtav1 {

// The library's entry points, declared with opaque records: their layouts
// differ between generations and are written by the encoder byte by byte.
using InitHandleFn = std::int32_t (*)(void** handle, void* app_data, void* config);
using ParseParameterFn = std::int32_t (*)(void* config, const char* name, const char* value);
using SetParameterFn = std::int32_t (*)(void* handle, void* config);
using InitFn = std::int32_t (*)(void* handle);
using StreamHeaderFn = std::int32_t (*)(void* handle, void** header);
using StreamHeaderReleaseFn = std::int32_t (*)(void* header);
using SendPictureFn = std::int32_t (*)(void* handle, void* header);
using GetPacketFn = std::int32_t (*)(void* handle, void** header, std::uint8_t wait);
using ReleaseOutBufferFn = void (*)(void** header);
using DeinitFn = std::int32_t (*)(void* handle);
using DeinitHandleFn = std::int32_t (*)(void* handle);
using GetVersionFn = const char* (*)();

struct SvtAv1Api {
  ParseParameterFn svt_av1_enc_parse_parameter = nullptr;
  SetParameterFn svt_av1_enc_set_parameter = nullptr;
  InitFn svt_av1_enc_init = nullptr;
  StreamHeaderFn svt_av1_enc_stream_header = nullptr;
  StreamHeaderReleaseFn svt_av1_enc_stream_header_release = nullptr;
  SendPictureFn svt_av1_enc_send_picture = nullptr;
  GetPacketFn svt_av1_enc_get_packet = nullptr;
  ReleaseOutBufferFn svt_av1_enc_release_out_buffer = nullptr;
  DeinitFn svt_av1_enc_deinit = nullptr;
  DeinitHandleFn svt_av1_enc_deinit_handle = nullptr;
  GetVersionFn svt_av1_get_version = nullptr;  // optional
  InitHandleFn svt_av1_enc_init_handle = nullptr;
  // Version 4 and later: the wider buffer header and the reworked handle setup.
  bool v4_layout = false;
  // Version 1 (and earlier): a wider picture record, no rate-change event,
  // output handed out one picture late, key pictures not forceable in
  // low-delay CBR. The encoder serves it as a generation of its own.
  bool v1_layout = false;
};

// The library file names tried at every place, in order.
inline constexpr std::string_view kLibraryNames[] = {
    "libSvtAv1Enc.4.dylib", "libSvtAv1Enc.2.dylib", "libSvtAv1Enc.dylib", "libSvtAv1Enc.so.1"};

// Where the search looks; the process-wide search reads these from the
// running executable and the environment.
struct SearchPlaces {
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> gst_root;            // TAVRO_GST_ROOT
  std::optional<std::string> dyld_fallback_path;  // DYLD_FALLBACK_LIBRARY_PATH
};

SearchPlaces search_places_of_process();

// Every candidate, in the order tried; a candidate may appear twice.
std::vector<std::string> candidate_list(const SearchPlaces& places);

// The loader as the search calls it: nullptr when the text does not load.
using Loader = std::function<void*(const std::string& text)>;
void* dlopen_loader(const std::string& text);

struct Loaded {
  void* handle = nullptr;
  std::string candidate;
};

// Tries the candidates in order: a text with a '/' is handed to the loader
// only when it names an existing regular file; a bare name always is.
std::optional<Loaded> load_first(const std::vector<std::string>& candidates, const Loader& loader);

// The interface generation from the library's version text (leading 'v's
// dropped, the decimal number before the first '.'), or from the loaded
// file name when the text is absent or does not read.
struct Generation {
  bool v4_layout = false;
  bool v1_layout = false;
  bool operator==(const Generation&) const = default;
};
Generation decide_generation(const char* version_text, std::string_view loaded_candidate);

// Binds the entry points of an opened library; nullopt (after logging the
// first missing name) when a required one is absent.
std::optional<SvtAv1Api> bind_library(void* handle, std::string_view loaded_candidate);

// The process-wide binding, made by the first caller; later and concurrent
// callers get the same answer.
const SvtAv1Api* load_library();

}  // namespace tavro::media::svtav1
