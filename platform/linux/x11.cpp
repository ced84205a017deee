/*
 * Talks to the X server through xcb to list monitors and windows, give windows lasting numbers,
 * grab screen pixels and blend in the cursor. XConnection::open records which extensions answered,
 * and the code that needs them takes a plainer path or returns nothing without them. A window's
 * number lives in a property on the window itself, so the listing that assigns it and the lookup
 * that finds it go through the same function, and other processes see the same value.
 * ScreenGrabber shares ownership of its connection and uses shared memory until that fails once.
 */
#include "platform/linux/x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>

namespace tavro::platform::linux_backend {

namespace {

// Owns a reply, which xcb allocates with malloc and leaves to the caller to free. A null one means
// that the request failed or the connection broke, so it has to be tested before use.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Returns the raw bytes, embedded NULs included, which WM_CLASS depends on. Empty stands for a
// missing property, another type or a window that is gone. The length asked for counts units of 4
// bytes, so 1024 cuts the text at 4096 bytes.
std::string property_text(XConnection& x, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  Reply r(xcb_get_property_reply(x.raw(), xcb_get_property(x.raw(), 0, w, prop, type, 0, 1024), nullptr));
  if (!r || r->format != 8) return {};
  const int len = xcb_get_property_value_length(r.p);
  return std::string(static_cast<const char*>(xcb_get_property_value(r.p)), static_cast<std::size_t>(len));
}

// The 65536 units of 4 bytes allow as many values. The value length comes back in bytes, so 12
// bytes make 3 entries. An empty result also covers a missing property and a closed window.
std::vector<uint32_t> property_cardinals(XConnection& x, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  Reply r(xcb_get_property_reply(x.raw(), xcb_get_property(x.raw(), 0, w, prop, type, 0, 65536), nullptr));
  if (!r || r->format != 32) return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.p));
  return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r.p) / 4);
}

// The 0 asks the server to create the atom if it is new, so NONE means that the request failed. It
// takes the bare connection because window_numbers has nothing else.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  Reply r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Windows numbered earlier, and other processes, depend on this exact name; under a new one their
// numbers would not be found.
constexpr const char* kNumberProperty = "_TAVRO_WINDOW_NUMBER";

// A name that no one has interned before: this process, a value drawn at
// random once per copy of this code, and a count.
std::string fresh_number_name() {
  // The atom made from the name becomes the window's number, so a repeated name would give two
  // windows the same one. A process id can come round again while the server still holds old
  // atoms; the salt keeps those apart.
  static const uint64_t salt = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  // Atomic, so that threads naming windows at the same time draw different counts.
  static std::atomic<uint64_t> count{0};
  char name[96];
  std::snprintf(name, sizeof name, "_TAVRO_WINDOW_%ld_%016llx_%llu", static_cast<long>(getpid()),
                static_cast<unsigned long long>(salt), static_cast<unsigned long long>(count.fetch_add(1)));
  return name;
}

// Top-level window ids, bottom to top: the window manager's client list when
// there is one, else the root's children.
std::vector<uint32_t> top_level_ids(XConnection& x) {
  std::vector<uint32_t> ids = property_cardinals(x, x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  if (ids.empty()) ids = property_cardinals(x, x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (ids.empty()) {
    // The server returns children bottom to top, which keeps the promised order. They can include
    // input-only windows, which describe leaves out.
    Reply tree(xcb_query_tree_reply(x.raw(), xcb_query_tree(x.raw(), x.root()), nullptr));
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree.p);
      ids.assign(kids, kids + xcb_query_tree_children_length(tree.p));
    }
  }
  return ids;
}

}  // namespace

// Returns null on failure and puts the reason in error, if the caller passed one.
std::shared_ptr<XConnection> XConnection::open(std::string* error) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    if (error) *error = "no X display (DISPLAY is not set)";
    return nullptr;
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name, &screen_number);
  // xcb_connect hands back an object even when it fails, so its error state has to be asked for,
  // and the object still has to be released.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    if (error) *error = std::string("cannot open X display ") + name;
    return nullptr;
  }
  std::shared_ptr<XConnection> x(new XConnection());
  // From here on the shared pointer owns the connection, and the later early return closes it
  // through the destructor.
  x->c_ = c;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // DISPLAY can name a screen: ":0.1" gives number 1, one step along the list.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  x->screen_ = it.data;
  if (!x->screen_) {
    if (error) *error = std::string("X display ") + name + " has no screen";
    return nullptr;
  }
  // xcb shuts the whole connection down when asked to send a request of an extension the server
  // lacks, hence the test for presence before each version query.
  if (const auto* ext = xcb_get_extension_data(c, &xcb_shm_id); ext && ext->present) {
    Reply v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    x->has_shm_ = static_cast<bool>(v);
  }
  if (const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
    // XFixes wants the client to state its version before other requests, so this call is needed
    // for more than the answer.
    Reply v(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    x->has_xfixes_ = v && v->major_version >= 1;
  }
  if (const auto* ext = xcb_get_extension_data(c, &xcb_randr_id); ext && ext->present) {
    Reply v(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Monitor objects arrived with RandR 1.5: 1.6 and 2.0 pass, 1.4 does not.
    x->has_randr_ = v && (v->major_version > 1 || v->minor_version >= 5);
  }
  return x;
}

XConnection::~XConnection() {
  if (c_) xcb_disconnect(c_);
}

xcb_atom_t XConnection::atom(const char* name) {
  Reply r(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The result has at least one entry, and the first is a primary monitor, whatever the server
// answered.
std::vector<Monitor> list_monitors(XConnection& x) {
  std::vector<Monitor> out;
  if (x.has_randr()) {
    xcb_connection_t* c = x.raw();
    Reply res(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, x.root()), nullptr));
    // The last argument limits the answer to active monitors.
    Reply mons(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr));
    if (mons) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.p); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* mi = it.data;
        Monitor m;
        m.x = mi->x;
        m.y = mi->y;
        m.width = mi->width;
        m.height = mi->height;
        m.primary = mi->primary;
        m.id = mi->name;
        {
          Reply n(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, mi->name), nullptr));
          if (n) m.name.assign(xcb_get_atom_name_name(n.p), static_cast<std::size_t>(xcb_get_atom_name_name_length(n.p)));
        }
        // A monitor can span several outputs; the first one stands for it and supplies both id and
        // mode. Without any output the name atom stays the id and no mode is filled in.
        if (mi->nOutput > 0) {
          const xcb_randr_output_t output = xcb_randr_monitor_info_outputs(mi)[0];
          m.id = output;
          Reply oi(xcb_randr_get_output_info_reply(
              c, xcb_randr_get_output_info(c, output, res ? res->config_timestamp : XCB_CURRENT_TIME), nullptr));
          // An output without a crtc drives nothing and has no current mode.
          if (oi && oi->crtc && res) {
            Reply ci(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, oi->crtc, res->config_timestamp),
                                                   nullptr));
            if (ci) {
              const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.p);
              for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res.p); ++i) {
                if (modes[i].id != ci->mode) continue;
                m.mode_width = modes[i].width;
                m.mode_height = modes[i].height;
                // Pixels per second over pixels per frame, blanking included: 148,500,000 / (2200
                // * 1125) = 60 Hz. The test keeps a mode without totals from dividing by zero.
                if (modes[i].htotal && modes[i].vtotal) {
                  m.refresh_hz = static_cast<double>(modes[i].dot_clock) /
                                 (static_cast<double>(modes[i].htotal) * modes[i].vtotal);
                }
              }
            }
          }
        }
        if (m.width > 0 && m.height > 0) out.push_back(std::move(m));
      }
    }
  }
  // Without RandR monitors the whole X screen counts as one.
  if (out.empty()) {
    Monitor m;
    m.id = 1;
    m.name = "screen";
    m.width = x.screen()->width_in_pixels;
    m.height = x.screen()->height_in_pixels;
    m.mode_width = m.width;
    m.mode_height = m.height;
    out.push_back(m);
  }
  if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) out.front().primary = true;
  // Stable, so that monitors keep the server's order within each group.
  std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  return out;
}

// Clips a rectangle to the root window. On a 1920 pixel wide screen x = -100 with width 300
// becomes x = 0 with width 200. A rectangle wholly outside yields a zero or negative size (x =
// 2000, width 100 gives -80), so callers have to check the size before they use it.
RootRect on_screen_part(const XConnection& x, const RootRect& r) {
  const int sw = x.screen()->width_in_pixels, sh = x.screen()->height_in_pixels;
  const int vx = std::max(r.x, 0), vy = std::max(r.y, 0);
  return RootRect{vx, vy, std::min(r.x + r.width, sw) - vx, std::min(r.y + r.height, sh) - vy};
}

// Sends all three requests before it waits for a reply, which costs one round trip instead of
// three. The position comes from translating the window's origin to the root, because the
// geometry's own x and y are relative to the parent, which may be a window manager's frame.
// Returns nullopt when the window is gone.
std::optional<WindowGeometry> window_geometry(XConnection& x, uint32_t window) {
  xcb_connection_t* c = x.raw();
  auto gc = xcb_get_geometry(c, window);
  auto tc = xcb_translate_coordinates(c, window, x.root(), 0, 0);
  auto ac = xcb_get_window_attributes(c, window);
  Reply g(xcb_get_geometry_reply(c, gc, nullptr));
  Reply t(xcb_translate_coordinates_reply(c, tc, nullptr));
  Reply a(xcb_get_window_attributes_reply(c, ac, nullptr));
  if (!g || !t || !a) return std::nullopt;
  return WindowGeometry{t->dst_x, t->dst_y, g->width, g->height, a->map_state == XCB_MAP_STATE_VIEWABLE};
}

namespace {

// The atoms that describe a window, interned once per listing.
struct WindowAtoms {
  explicit WindowAtoms(XConnection& x)
      : utf8(x.atom("UTF8_STRING")),
        net_wm_name(x.atom("_NET_WM_NAME")),
        net_wm_pid(x.atom("_NET_WM_PID")),
        net_wm_state(x.atom("_NET_WM_STATE")),
        state_hidden(x.atom("_NET_WM_STATE_HIDDEN")),
        net_wm_type(x.atom("_NET_WM_WINDOW_TYPE")),
        type_desktop(x.atom("_NET_WM_WINDOW_TYPE_DESKTOP")),
        type_dock(x.atom("_NET_WM_WINDOW_TYPE_DOCK")) {}
  xcb_atom_t utf8, net_wm_name, net_wm_pid, net_wm_state, state_hidden, net_wm_type, type_desktop, type_dock;
};

// One top-level window without its number; nullopt for a window that shows
// nothing (input only), one that is gone, and, with on_screen_only, one off
// the screen.
std::optional<TopWindow> describe(XConnection& x, const WindowAtoms& atoms, uint32_t id, bool on_screen_only) {
  xcb_connection_t* c = x.raw();
  Reply a(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
  if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return std::nullopt;
  auto geo = window_geometry(x, id);
  if (!geo) return std::nullopt;
  TopWindow w;
  w.id = id;
  w.x = geo->x;
  w.y = geo->y;
  w.width = geo->width;
  w.height = geo->height;
  w.on_screen = geo->viewable;
  // A window manager can mark a window hidden while it is still mapped, so this state overrides
  // what the map state said.
  for (uint32_t s : property_cardinals(x, id, atoms.net_wm_state, XCB_ATOM_ATOM)) {
    if (s == atoms.state_hidden) w.on_screen = false;
  }
  // Decided before the texts are read, which saves their round trips for windows that are not
  // wanted.
  if (on_screen_only && !w.on_screen) return std::nullopt;
  w.title = property_text(x, id, atoms.net_wm_name, atoms.utf8);
  // Clients that do not set the newer property still have WM_NAME, whose text type varies, so any
  // type is accepted.
  if (w.title.empty()) w.title = property_text(x, id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
  const std::string cls = property_text(x, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  // WM_CLASS is two strings, instance and class, each ended by a NUL: "term\0XTerm\0" gives
  // "XTerm". Without a NUL app_name stays empty.
  if (auto nul = cls.find('\0'); nul != std::string::npos) {
    w.app_name = cls.substr(nul + 1);
    if (auto end = w.app_name.find('\0'); end != std::string::npos) w.app_name.resize(end);
  }
  if (auto pid = property_cardinals(x, id, atoms.net_wm_pid, XCB_ATOM_CARDINAL); !pid.empty()) {
    w.pid = static_cast<int32_t>(pid[0]);
  }
  // Such windows bypass the window manager, as menus do. The window type is read afterwards, so
  // desktop and dock win over popup.
  if (a->override_redirect) w.layer = kLayerPopup;
  for (uint32_t t : property_cardinals(x, id, atoms.net_wm_type, XCB_ATOM_ATOM)) {
    if (t == atoms.type_desktop) w.layer = kLayerDesktop;
    if (t == atoms.type_dock) w.layer = kLayerDock;
  }
  return w;
}

}  // namespace

std::vector<TopWindow> list_windows(XConnection& x, bool on_screen_only) {
  const WindowAtoms atoms(x);
  std::vector<uint32_t> ids = top_level_ids(x);
  std::reverse(ids.begin(), ids.end());  // front to back

  std::vector<TopWindow> out;
  for (uint32_t id : ids) {
    if (auto w = describe(x, atoms, id, on_screen_only)) out.push_back(std::move(*w));
  }
  std::vector<xcb_window_t> listed;
  for (const TopWindow& w : out) listed.push_back(w.id);
  // Numbers all windows in one batch, in the order of out; out must not change until they have
  // been copied over by index.
  const std::vector<uint32_t> numbers = window_numbers(x.raw(), listed, true);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].number = numbers[i];
  // A window closed while it was listed has no number: it is not listed.
  std::erase_if(out, [](const TopWindow& w) { return w.number == 0; });
  return out;
}

// Assigns no numbers, so it finds only windows that were numbered before. A window that closes
// between the lookup and the description also gives nullopt.
std::optional<TopWindow> describe_window(XConnection& x, uint32_t number, bool on_screen_only) {
  const auto id = find_window(x, number);
  if (!id) return std::nullopt;
  auto w = describe(x, WindowAtoms(x), *id, on_screen_only);
  if (!w) return std::nullopt;
  w->number = number;
  return w;
}

// The result runs parallel to windows, with 0 where there is no number. With assign, a window that
// lacks one gets the id of a freshly interned atom: the server gives different names different
// ids, so processes need no other agreement to avoid clashes. The order is read, intern, append,
// read again, and the second read decides.
std::vector<uint32_t> window_numbers(xcb_connection_t* c, const std::vector<xcb_window_t>& windows, bool assign) {
  std::vector<uint32_t> numbers(windows.size(), 0);
  if (windows.empty()) return numbers;
  const xcb_atom_t prop = intern(c, kNumberProperty);
  if (prop == XCB_ATOM_NONE) return numbers;
  std::vector<bool> there(windows.size(), false);
  // Reads the numbers of these windows, all requests first.
  auto read = [&](const std::vector<std::size_t>& which) {
    std::vector<xcb_get_property_cookie_t> cookies;
    // Asks for one value only, so the first in the property counts and later ones are ignored.
    for (std::size_t i : which) cookies.push_back(xcb_get_property(c, 0, windows[i], prop, XCB_ATOM_CARDINAL, 0, 1));
    for (std::size_t k = 0; k < which.size(); ++k) {
      Reply r(xcb_get_property_reply(c, cookies[k], nullptr));
      // A window without the property still sends a reply, while a closed one sends none. This
      // tells windows that need a number from those that are gone.
      there[which[k]] = static_cast<bool>(r);
      if (r && r->format == 32 && xcb_get_property_value_length(r.p) >= 4) {
        numbers[which[k]] = *static_cast<const uint32_t*>(xcb_get_property_value(r.p));
      }
    }
  };
  std::vector<std::size_t> all(windows.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  read(all);
  if (!assign) return numbers;

  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (there[i] && numbers[i] == 0) missing.push_back(i);
  }
  if (missing.empty()) return numbers;
  std::vector<xcb_intern_atom_cookie_t> names;
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::string name = fresh_number_name();
    // All names are sent before the first answer is awaited below, again to save round trips.
    names.push_back(xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()));
  }
  // Appended, not replaced: should another process give the window a number
  // at the same time, the first one appended is the window's for everyone.
  std::vector<xcb_void_cookie_t> writes;
  for (std::size_t k = 0; k < missing.size(); ++k) {
    Reply a(xcb_intern_atom_reply(c, names[k], nullptr));
    if (!a) continue;
    const uint32_t number = a->atom;
    writes.push_back(
        xcb_change_property_checked(c, XCB_PROP_MODE_APPEND, windows[missing[k]], prop, XCB_ATOM_CARDINAL, 32, 1, &number));
  }
  // The server handles one connection's requests in order, so this read sees the writes above. If
  // another process appended 501 just before this one appended 502, the property holds both and
  // each process reads 501.
  read(missing);
  // A window closed meanwhile refused the write: nothing to keep of it.
  for (auto& w : writes) std::free(xcb_request_check(c, w));
  return numbers;
}

// Searches the current top-level windows afresh on each call, so a closed window simply stops
// being found.
std::optional<xcb_window_t> find_window(XConnection& x, uint32_t number) {
  // Zero marks a window without a number and would otherwise match the first of those.
  if (number == 0) return std::nullopt;
  const std::vector<uint32_t> ids = top_level_ids(x);
  const std::vector<uint32_t> numbers = window_numbers(x.raw(), ids, false);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (numbers[i] == number) return ids[i];
  }
  return std::nullopt;
}

// has_shm is asked through x_ because the parameter has already been moved from, so x_ must be
// declared before use_shm_ in the class.
ScreenGrabber::ScreenGrabber(std::shared_ptr<XConnection> x) : x_(std::move(x)), use_shm_(x_->has_shm()) {}

ScreenGrabber::~ScreenGrabber() { release_shm(); }

// Tests each part by itself, so it can run twice or on a half-built segment. Pixels from an
// earlier shared-memory grab are gone afterwards, since the mapping they lie in is removed.
void ScreenGrabber::release_shm() {
  if (seg_) {
    xcb_shm_detach(x_->raw(), seg_);
    // Detaching has no reply to wait for, so without the flush the request could stay in the
    // output buffer.
    xcb_flush(x_->raw());
    seg_ = 0;
  }
  if (shm_) {
    shmdt(shm_);
    shm_ = nullptr;
  }
  shmid_ = -1;
  shm_size_ = 0;
}

// Keeps a segment that is large enough and replaces a smaller one, so repeated grabs of one size
// attach only once. On false nothing is left mapped.
bool ScreenGrabber::ensure_shm(std::size_t bytes) {
  if (shm_ && shm_size_ >= bytes) return true;
  release_shm();
  shmid_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid_ < 0) return false;
  void* p = shmat(shmid_, nullptr, 0);
  // Marked for removal at once: it goes when both sides have detached,
  // also if this process dies.
  shmctl(shmid_, IPC_RMID, nullptr);
  if (p == reinterpret_cast<void*>(-1)) {
    shmid_ = -1;
    return false;
  }
  shm_ = static_cast<uint8_t*>(p);
  shm_size_ = bytes;
  seg_ = xcb_generate_id(x_->raw());
  // The checked request waits for the server's verdict, since a server on another machine cannot
  // attach the segment. Linux still lets it attach after the removal mark, as long as this process
  // has the segment mapped.
  xcb_generic_error_t* err =
      xcb_request_check(x_->raw(), xcb_shm_attach_checked(x_->raw(), seg_, static_cast<uint32_t>(shmid_), 0));
  if (err) {
    std::free(err);
    // Cleared first, so that release_shm does not detach a segment the server did not attach.
    seg_ = 0;
    release_shm();
    return false;
  }
  return true;
}

// Copies a rectangle of the root window at 4 bytes a pixel; 1920x1080 needs 8,294,400 bytes. The
// rectangle has to lie on the screen, as X refuses one that reaches beyond the root. data_ points
// into the segment or into plain_, both of which the next grab reuses, so the pixels must be
// consumed before then.
bool ScreenGrabber::grab(int x, int y, int width, int height, std::string* error) {
  xcb_connection_t* c = x_->raw();
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  if (use_shm_ && ensure_shm(bytes)) {
    xcb_generic_error_t* err = nullptr;
    Reply r(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, x_->root(), static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        &err));
    // A shallower screen also leaves the shared path, and the plain path below then reports its
    // depth.
    if (r && r->depth >= 24) {
      data_ = shm_;
      stride_ = static_cast<std::size_t>(width) * 4;
      return true;
    }
    std::free(err);
    // Shared memory did not work with this server (remote, or refused):
    // fall back to copying through the connection from now on.
    use_shm_ = false;
    release_shm();
  }
  xcb_generic_error_t* err = nullptr;
  Reply r(xcb_get_image_reply(c,
                              xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), static_cast<int16_t>(x),
                                            static_cast<int16_t>(y), static_cast<uint16_t>(width),
                                            static_cast<uint16_t>(height), ~0u),
                              &err));
  if (!r) {
    // Neither reply nor error means that the connection itself is broken.
    if (error) *error = err ? "X GetImage failed (error " + std::to_string(err->error_code) + ")" : "X connection lost";
    std::free(err);
    return false;
  }
  // The length is checked before the copy, which would otherwise read past the end of a short
  // reply.
  if (r->depth < 24 || static_cast<std::size_t>(xcb_get_image_data_length(r.p)) < bytes) {
    if (error) *error = "unsupported X screen depth " + std::to_string(r->depth);
    return false;
  }
  plain_.assign(xcb_get_image_data(r.p), xcb_get_image_data(r.p) + bytes);
  data_ = plain_.data();
  stride_ = static_cast<std::size_t>(width) * 4;
  return true;
}

// Returns nullopt without XFixes, and also when the server reports a cursor of no size.
std::optional<CursorImage> cursor_image(XConnection& x) {
  if (!x.has_xfixes()) return std::nullopt;
  Reply r(xcb_xfixes_get_cursor_image_reply(x.raw(), xcb_xfixes_get_cursor_image(x.raw()), nullptr));
  if (!r || r->width == 0 || r->height == 0) return std::nullopt;
  CursorImage ci;
  // The server reports where the hotspot is; taking off its offset gives the top left corner, so a
  // pointer at 500 with xhot 4 starts at 496.
  ci.x = r->x - r->xhot;
  ci.y = r->y - r->yhot;
  ci.width = r->width;
  ci.height = r->height;
  ci.serial = r->cursor_serial;
  const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.p);
  ci.argb.assign(px, px + static_cast<std::size_t>(ci.width) * ci.height);
  return ci;
}

// Blends the cursor into a picture whose first pixel lies at the origin given, in root
// coordinates. Cursor pixels outside the picture are skipped, so the cursor may hang over an edge
// or miss it altogether. The fourth byte of each pixel is left as it was.
void draw_cursor(uint8_t* bgrx, std::size_t stride, int width, int height, int origin_x, int origin_y,
                 const CursorImage& cursor) {
  for (int cy = 0; cy < cursor.height; ++cy) {
    const int py = cursor.y - origin_y + cy;
    if (py < 0 || py >= height) continue;
    uint8_t* row = bgrx + static_cast<std::size_t>(py) * stride;
    for (int cx = 0; cx < cursor.width; ++cx) {
      const int px = cursor.x - origin_x + cx;
      if (px < 0 || px >= width) continue;
      const uint32_t p = cursor.argb[static_cast<std::size_t>(cy) * cursor.width + cx];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = row + static_cast<std::size_t>(px) * 4;
      const uint32_t inv = 255 - a;
      // XFixes colours are already multiplied by their alpha, so only the background is scaled;
      // adding 127 rounds to the nearest value. Half-transparent white, 0x80808080, over 100 gives
      // 128 + (100 * 127 + 127) / 255 = 178.
      d[0] = static_cast<uint8_t>((p & 0xFF) + (d[0] * inv + 127) / 255);
      d[1] = static_cast<uint8_t>(((p >> 8) & 0xFF) + (d[1] * inv + 127) / 255);
      d[2] = static_cast<uint8_t>(((p >> 16) & 0xFF) + (d[2] * inv + 127) / 255);
    }
  }
}

}  // namespace tavro::platform::linux_backend
