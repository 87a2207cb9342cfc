// Feeds arbitrary bytes to the reading of homeserver answers (Retry-After,
// unknown paths, /sync), the session and crypto state files, the crypto
// helper's answers and the secret mask; a broken rule aborts
// the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::matrixAnswersFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "matrixAnswersFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
