// SIGINT and SIGTERM during a run: the temporary files of messages in flight are removed, the number of
// finished messages is said, and the process exits with 128 + the signal's number. Everything the
// handler touches is fixed-size and written before it is published, so the handler only reads.
#pragma once

#include <cstddef>

namespace flowhost::interruption {

// Installs the handlers (once). Graceful: the first signal only asks the run to stop (see stopRequested)
// and a second one ends the process at once.
void install(bool graceful = false);
// The signal that asked a graceful run to stop, or 0.
int stopRequested();
// Records a temporary file to remove if the run is interrupted; returns its slot, or -1 when every slot
// is taken (the file is then simply not removed by the handler). The path is copied.
int track(const char *path);
// Forgets a slot once its file was renamed into place or removed.
void untrack(int slot);
// One more message has finished (written or failed).
void finished();

} // namespace flowhost::interruption
