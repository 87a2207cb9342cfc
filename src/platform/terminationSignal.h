// Waiting for SIGINT or SIGTERM on the main flow, once an intake has ended.
// Until waitForTerminationSignal() is called both signals end the process by
// their default action; from then on they are received here instead.
#pragma once

// Blocks both signals, waits for one and names it: "interrupt" for SIGINT,
// "terminated" for SIGTERM.
const char* waitForTerminationSignal();
