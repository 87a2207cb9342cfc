// Feeds arbitrary bytes to the readers of token answers, xTokens.json and the
// pasted redirect address; a broken rule aborts the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tokenInvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::oauth2TokensFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "oauth2TokensFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
