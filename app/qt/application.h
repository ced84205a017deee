// The program: host or watch process, the windows, and quitting.
#pragma once

#include "app/qt/command_port.h"
#include "app/qt/host_window.h"
#include "rtc/engine/engine.h"

namespace tavro::qt {

// The host window's surroundings in the program: the engine, the settings
// files, the desktop services.
HostWindowDeps production_deps(rtc::engine::Engine& engine, CommandPort& port);

// The process entry; returns the exit status.
int run_app(int argc, char** argv);

}  // namespace tavro::qt
