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
// A message's outputs are about to be put in place. Until finished() or release() on this thread, a stop
// at once waits for it (this thread does not take the signal meanwhile), so that the number of finished
// messages it says matches the outputs it leaves.
void naming();
// The outputs named since naming() were taken back: the wait ends without counting the message.
void release();
// One more message has finished (written or failed); ends this thread's naming() wait.
void finished();

} // namespace flowhost::interruption
