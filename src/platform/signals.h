// Termination signals.
//
// The server blocks SIGINT and SIGTERM in its main thread before it starts any
// other thread, so every thread inherits the mask and the signals stay pending
// until the main thread takes them with sigwait; a second signal during the
// shut-down then stays pending and cannot cut it short. SIGPIPE is ignored, so
// a write to a closed connection or pipe is an error value, not a death.
#pragma once

namespace quarvel {

// Call before starting any thread.
void BlockTerminationSignals();
// Blocks until SIGINT or SIGTERM arrives; returns its number.
int WaitForTerminationSignal();

}  // namespace quarvel
