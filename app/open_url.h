// Opening web pages and folders in the desktop's default application.
#pragma once

#include <string>

namespace tavro {

// Starts "xdg-open" with `target` as its only argument (no shell) and returns
// at once; the child is reaped in the background. False when it could not be
// started.
bool open_url(const std::string& target);

}  // namespace tavro
