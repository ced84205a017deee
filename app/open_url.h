// Opening web pages and folders in the desktop's default application.
#pragma once

#include <string>

namespace tavro {

// Starts "xdg-open" with `target` as its only argument (no shell) and returns
// at once. xdg-open may wait for the application it starts, so it runs in a
// session of its own through "setsid --fork", whose own process ends at once
// and is reaped here: nothing of ours waits for the browser. False when
// either program is missing or could not be started.
bool open_url(const std::string& target);

}  // namespace tavro
