// Feeds arbitrary bytes to the text-field decoder, as both settings files, and
// to the JSON repair pass; a broken rule aborts the run with its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fault = fuzzing::textFieldsFault({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) {
    std::fprintf(stderr, "textFieldsFuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
