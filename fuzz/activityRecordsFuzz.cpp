// Feeds arbitrary bytes to the X Activity API readers (a stream delivery, a
// subscriptions page, a created subscription, the app token); a broken rule
// aborts the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "activityInvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::activityRecordsFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "activityRecordsFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
