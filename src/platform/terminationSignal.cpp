#include "platform/terminationSignal.h"

#include <pthread.h>
#include <signal.h>

const char* waitForTerminationSignal() {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  int received = 0;
  // sigwait() fails only for a bad set; this one is always valid.
  sigwait(&wanted, &received);
  return received == SIGINT ? "interrupt" : "terminated";
}
