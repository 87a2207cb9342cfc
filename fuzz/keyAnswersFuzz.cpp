// Feeds arbitrary bytes to wrenrelay-keys' decoders (X's public-key and
// registration answers, the helper's generate answer); a broken rule aborts
// the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "keyInvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::keyAnswersFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "keyAnswersFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
