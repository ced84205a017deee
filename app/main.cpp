#include <cstdio>
#include <unistd.h>

#include "app/qt/application.h"

int main(int argc, char** argv) {
  int status = tavro::qt::run_app(argc, argv);
  // A watch's viewer and media threads, which nobody waits for once its
  // window is gone, must not meet static destructors: leave at once.
  std::fflush(nullptr);
  _exit(status);
}
