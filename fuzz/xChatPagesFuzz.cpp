// Feeds arbitrary bytes to the X Chat page decoders (events, conversations, public keys)
// and to the readers of xChatKept.json and xChatCursor.json; a broken rule aborts the run with
// its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::xChatPagesFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "xChatPagesFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
