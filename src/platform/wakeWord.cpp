#include "platform/wakeWord.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

uint32_t* wordAddress(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

void futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all mean: look again.
  syscall(SYS_futex, wordAddress(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

}  // namespace

void sleepWhileEquals(std::atomic<uint32_t>& word, uint32_t expected) {
  futexWait(word, expected, nullptr);
}

void sleepWhileEquals(std::atomic<uint32_t>& word, uint32_t expected,
                      std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds(0)) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec relative{static_cast<time_t>(seconds.count()),
                    static_cast<long>((timeout - seconds).count())};
  futexWait(word, expected, &relative);
}

void wakeSleepers(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, wordAddress(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
