// Set-up shared by every fuzz target, run once before the first input.
#include "base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines are built (their formatting is code under test too) but not
  // written: a fuzzer writing to stderr runs at a fraction of its speed.
  tavro::base::log::set_stderr(false);
  tavro::base::log::set_filter(tavro::base::log::Filter::parse("debug"));
  return 0;
}
