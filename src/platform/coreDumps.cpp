#include "platform/coreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void keepSecretsOutOfCoreDumps() {
  // A started program loses the dumpable flag at exec but keeps the limit,
  // so the X Chat helper leaves no core file either.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit noCore = {};  // soft and hard limit 0
  ::setrlimit(RLIMIT_CORE, &noCore);
}
