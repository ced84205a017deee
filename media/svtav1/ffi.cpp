/*
 * Searches for the SVT-AV1 shared library, opens the first file that loads and turns its exported
 * names into a table of function pointers with two layout flags. load_library() drives the chain:
 * the process's search places become a candidate list, load_first() opens one candidate, and
 * bind_library() fills the table from the handle. The opened file's name travels along with the
 * handle, because it decides the layout when the library reports no usable version. The whole
 * chain runs inside one static initializer, so a failure is as lasting as a success.
 */
#include "media/svtav1/ffi.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "media/runtime_env.h"
#include "media/svtav1/library_log.h"

namespace tavro::media::svtav1 {

namespace {

constexpr const char* kTarget = "tavro_media::svtav1::ffi";

// The second part must be relative: an absolute path on the right of the slash operator would
// replace the folder.
std::string join(const std::filesystem::path& folder, std::string_view rest) {
  // Joined as written: ".." stays, nothing is resolved.
  return (folder / std::filesystem::path(rest)).string();
}

// Keeps the order of the pieces and adds two places per file name, the folder itself and its lib
// subfolder. All names are tried in one folder before the next, so an earlier folder wins even
// with a later name.
void add_env_folders(std::vector<std::string>& out, const std::optional<std::string>& value) {
  if (!value) return;
  for (std::string_view piece : base::split(*value, ':')) {
    // A relative piece would name a different folder in every working
    // directory: skipped, as for TAVRO_SCK_LIB and PATH.
    if (piece.empty() || piece.front() != '/') continue;
    std::filesystem::path p{std::string(piece)};
    for (std::string_view n : kLibraryNames) {
      out.push_back(join(p, n));
      out.push_back(join(p / "lib", n));
    }
  }
}

// Each turn consumes at least one byte, so the loop ends on any input. The bytes 'a', 0xFF, 'b'
// become 'a', U+FFFD, 'b'.
std::string replace_invalid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Longest valid sequence starting here, else one replacement character.
    std::size_t len = 0;
    // A UTF-8 character has at most four bytes, so longer slices need no trial. The longest valid
    // slice wins, which may hold several short characters.
    for (std::size_t k = 1; k <= 4 && i + k <= s.size(); ++k)
      if (is_valid_utf8(s.substr(i, k))) len = k;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Reads "v2.3.0" as 2, and "4" as 4 because a missing dot keeps the whole text. "v4-rc.0" leaves
// "4-rc", which is not read to its end and gives nullopt, as does a number too large for 32 bits.
std::optional<std::uint32_t> major_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('.'));
  // from_chars accepts no plus sign, so one is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The dot after the 1 matters: ".so.1.4.1" matches, while ".so.10" does not.
bool names_version_1_file(std::string_view c) { return c.ends_with(".so.1") || c.find(".so.1.") != c.npos; }

}  // namespace

SearchPlaces search_places_of_process() {
  return {executable_path(), env_text("TAVRO_GST_ROOT"), env_text("DYLD_FALLBACK_LIBRARY_PATH")};
}

std::vector<std::string> candidate_list(const SearchPlaces& places) {
  std::vector<std::string> out;
  if (places.executable && places.executable->has_parent_path()) {
    auto e = places.executable->parent_path();
    // Here the name is the outer loop: a name earlier in the list beats a nearer folder. In the
    // system folders below it is the other way round.
    for (std::string_view n : kLibraryNames) {
      out.push_back(join(e, n));
      out.push_back(join(e / "../Frameworks", n));
      out.push_back(join(e / "../Frameworks/gst", n));
      out.push_back(join(e / "../Resources/gstreamer/lib", n));
    }
  }
  add_env_folders(out, places.gst_root);
  add_env_folders(out, places.dyld_fallback_path);
  for (const char* folder : {"/opt/homebrew/lib", "/usr/local/lib", "/Library/Frameworks/GStreamer.framework/Versions/1.0/lib"})
    for (std::string_view n : kLibraryNames) out.push_back(join(folder, n));
  // Without a slash, dlopen searches the loader's own paths, so these come after every explicit
  // place.
  for (std::string_view n : kLibraryNames) out.emplace_back(n);
  return out;
}

// RTLD_NOW makes a library with unresolved functions fail here, where load_first() can still go on
// to the next candidate. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
void* dlopen_loader(const std::string& text) { return dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL); }

std::optional<Loaded> load_first(const std::vector<std::string>& candidates, const Loader& loader) {
  for (const std::string& raw : candidates) {
    std::string text = replace_invalid_utf8(raw);
    // c_str() would end at the NUL, and another path than the listed one would be checked and
    // opened.
    if (text.find('\0') != std::string::npos) continue;
    if (text.find('/') != std::string::npos) {
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file passes.
      if (stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    if (void* h = loader(text)) {
      TLOG_INFO(kTarget, "svtav1: loaded {}", text);
      return Loaded{h, text};
    }
  }
  return std::nullopt;
}

// A readable version text wins over the file name. Major 4 or more sets the first flag, 0 and 1
// set the second, and 2 and 3 leave both false; the two are never true together.
Generation decide_generation(const char* version_text, std::string_view loaded_candidate) {
  if (version_text) {
    if (auto major = major_version(replace_invalid_utf8(version_text)))
      return {*major >= 4, *major < 2};
  }
  bool v4 = loaded_candidate.find(".4.dylib") != std::string_view::npos ||
            loaded_candidate.find("-4.dll") != std::string_view::npos;
  return {v4, !v4 && names_version_1_file(loaded_candidate)};
}

std::optional<SvtAv1Api> bind_library(void* handle, std::string_view loaded_candidate) {
  SvtAv1Api api;
  // Looked up outside bind() because its absence is allowed, and first because the layout decision
  // needs its answer.
  api.svt_av1_get_version = reinterpret_cast<GetVersionFn>(dlsym(handle, "svt_av1_get_version"));
  auto gen = decide_generation(api.svt_av1_get_version ? api.svt_av1_get_version() : nullptr, loaded_candidate);
  api.v4_layout = gen.v4_layout;
  api.v1_layout = gen.v1_layout;

  bool complete = true;
  // After the first missing name the remaining calls do nothing, so one warning is logged per
  // library.
  auto bind = [&]<class Fn>(Fn& slot, const char* name) {
    if (!complete) return;
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!slot) {
      TLOG_WARN(kTarget, "svtav1: missing symbol {}", name);
      complete = false;
    }
  };
  bind(api.svt_av1_enc_init_handle, "svt_av1_enc_init_handle");
  bind(api.svt_av1_enc_parse_parameter, "svt_av1_enc_parse_parameter");
  bind(api.svt_av1_enc_set_parameter, "svt_av1_enc_set_parameter");
  bind(api.svt_av1_enc_init, "svt_av1_enc_init");
  bind(api.svt_av1_enc_stream_header, "svt_av1_enc_stream_header");
  bind(api.svt_av1_enc_stream_header_release, "svt_av1_enc_stream_header_release");
  bind(api.svt_av1_enc_send_picture, "svt_av1_enc_send_picture");
  bind(api.svt_av1_enc_get_packet, "svt_av1_enc_get_packet");
  bind(api.svt_av1_enc_release_out_buffer, "svt_av1_enc_release_out_buffer");
  bind(api.svt_av1_enc_deinit, "svt_av1_enc_deinit");
  bind(api.svt_av1_enc_deinit_handle, "svt_av1_enc_deinit_handle");
  if (!complete) return std::nullopt;
  return api;
}

const SvtAv1Api* load_library() {
  // A function-local static: one thread builds it, the others wait for it.
  static const std::optional<SvtAv1Api> state = []() -> std::optional<SvtAv1Api> {
    auto loaded = load_first(candidate_list(search_places_of_process()), dlopen_loader);
    if (!loaded) {
      TLOG_WARN(kTarget, "svtav1: libSvtAv1Enc dylib not found");
      return std::nullopt;
    }
    // The handle stays open for the life of the process, also on failure.
    auto api = bind_library(loaded->handle, loaded->candidate);
    // Runs before any caller can hold the table, so the log path is in the environment before an
    // encoder is made through it.
    if (api) route_library_log();
    return api;
  }();
  // Points into the static, so callers may keep the pointer for as long as the process runs
  // normally.
  return state ? &*state : nullptr;
}

}  // namespace tavro::media::svtav1
