#include "platform/randomSource.h"

#include <mutex>
#include <random>

namespace {

struct LockedGenerator {
  std::mutex lock;
  std::mt19937_64 engine{std::random_device{}()};
};

LockedGenerator& generator() {
  static LockedGenerator shared;
  return shared;
}

}  // namespace

std::uint64_t randomUint63() {
  LockedGenerator& g = generator();
  std::lock_guard hold(g.lock);
  return std::uniform_int_distribution<std::uint64_t>(0, (std::uint64_t{1} << 63) - 1)(g.engine);
}

double randomUnit() {
  LockedGenerator& g = generator();
  std::lock_guard hold(g.lock);
  // The top 53 bits give every double in [0, 1) on an even grid and never 1.
  return static_cast<double>(g.engine() >> 11) * 0x1.0p-53;
}
