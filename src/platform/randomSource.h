// The process-wide general-purpose pseudo-random generator, seeded once from
// std::random_device. It draws the Matrix transaction IDs on the main flow and
// the reconnection jitter on the stream's connection task, so every draw takes
// its lock. Not for secrets: OAuth nonces come from OpenSSL.
#pragma once

#include <cstdint>

// A uniform integer from 0 to 2^63 - 1.
std::uint64_t randomUint63();

// A uniform number in [0, 1).
double randomUnit();
