/*
 * Decides how an engine event travels to the window. `emit` asks the event which of two roads it
 * takes: the lifecycle and error events wait for room, while telemetry is offered once and given
 * up if it does not fit. What is given up goes to one process-wide counter, which `dropped_events`
 * reads back.
 */
#include "rtc/engine/events.h"

#include "base/drop_counter.h"
#include "base/log.h"

namespace tavro::rtc::engine {

namespace {

base::DropCounter& event_drops() {
  static base::DropCounter& c = base::DropCounter::named("engine_events");
  return c;
}

// Merges one lambda per alternative into a single visitor. There is no catch-all lambda, so an
// alternative added to the variant without its own label stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

bool EngineEvent::blocking() const {
  return is<Started>() || is<Published>() || is<Error>() || is<Stopped>();
}

std::string_view EngineEvent::label() const {
  return std::visit(
      Overload{
          [](const Started&) { return std::string_view(); },
          [](const Published&) { return std::string_view(); },
          [](const PeerJoined&) { return std::string_view("peer_joined"); },
          [](const PeerLeft&) { return std::string_view("peer_left"); },
          [](const Viewers&) { return std::string_view("viewers"); },
          [](const Audio&) { return std::string_view("audio"); },
          [](const Connection&) { return std::string_view("connection"); },
          [](const Stats&) { return std::string_view("stats"); },
          [](const Bitrate&) { return std::string_view("bitrate"); },
          [](const PeerIsolated&) { return std::string_view("peer_isolated"); },
          [](const Nat&) { return std::string_view("nat"); },
          [](const ViewerUnreachable&) { return std::string_view("viewer_unreachable"); },
          [](const Log&) { return std::string_view("log"); },
          [](const Error&) { return std::string_view(); },
          [](const Stopped&) { return std::string_view(); },
      },
      value);
}

void emit(EventSender& tx, EngineEvent event) {
  if (event.blocking()) {
    // Waits on a condition that only the window's side changes, never on
    // work of the calling thread's own executor.
    tx.push_blocking(std::move(event));
    return;
  }
  // Passed without std::move, because the Full branch still reads the event's label.
  switch (tx.try_push(event)) {
    case base::PushStatus::Ok: return;
    case base::PushStatus::Closed: event_drops().count(); return;
    case base::PushStatus::Full: {
      // A drop is counted whether or not it is logged; the new total decides through warn_due if a
      // warning goes out.
      std::uint64_t total = event_drops().count();
      if (base::DropCounter::warn_due(total))
        TLOG_WARN("tavro_rtc::engine", "ev full, dropped {} telemetry (total={})", event.label(), total);
      return;
    }
  }
}

std::uint64_t dropped_events() { return event_drops().total(); }

}  // namespace tavro::rtc::engine
