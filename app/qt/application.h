// The program: host or watch process, the windows, and quitting.
#pragma once

namespace tavro::qt {

// The process entry; returns the exit status.
int run_app(int argc, char** argv);

}  // namespace tavro::qt
