#include <cstdio>
#include <unistd.h>

#include "app/qt/application.h"

int main(int argc, char** argv) {
  int status = tavro::qt::run_app(argc, argv);
  // Threads that outlive the windows (a watch's media threads, a sound
  // still playing) must not meet static destructors: leave at once.
  std::fflush(nullptr);
  _exit(status);
}
