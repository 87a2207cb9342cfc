// Feeds arbitrary bytes, cut into chunks as the input's first bytes say, to
// the stream's record framer and classifies every record; a broken rule
// aborts the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::streamRecordsFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "streamRecordsFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
