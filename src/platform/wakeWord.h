// Sleeping on a 32-bit atomic word until another thread changes it and wakes
// the sleepers (a Linux futex), for hand-overs that need no lock. Safe from
// any thread; a sleep may also end spuriously, so callers re-check the word.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Sleeps while `word` holds `expected`; returns at once when it does not.
void sleepWhileEquals(std::atomic<uint32_t>& word, uint32_t expected);

// As above, for at most `timeout`.
void sleepWhileEquals(std::atomic<uint32_t>& word, uint32_t expected,
                      std::chrono::nanoseconds timeout);

// Wakes every thread sleeping on `word`.
void wakeSleepers(std::atomic<uint32_t>& word);
