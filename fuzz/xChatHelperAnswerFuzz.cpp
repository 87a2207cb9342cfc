// Feeds arbitrary bytes to the X Chat helper's answer decoders (ready line, replies, decrypt
// results); a broken rule aborts the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::xChatHelperAnswerFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "xChatHelperAnswerFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
