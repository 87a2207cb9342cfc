// Keeps a process's secrets out of core dumps: the process may not be dumped
// or traced by other processes of its user, and its core-file limit is zero,
// which the programs it starts inherit across exec. Call it first in main(),
// before any secret is read; process-wide, not thread-safe.
#pragma once

void keepSecretsOutOfCoreDumps();
