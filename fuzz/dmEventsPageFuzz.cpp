// Feeds arbitrary bytes to the dm_events page reader and, as a cursor file,
// to the cursor reader; a broken rule aborts the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::dmEventsPageFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "dmEventsPageFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
