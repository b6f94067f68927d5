// The three kinds of failure of a run, one rule each. The ends (sources and sinks) raise them; the runner
// owns what is done about them:
//   - the message's own (it cannot be read, evaluated or ever be sent): it fails, its source settles it
//     as failed (a queue dead-letters it) — no exception, it is the envelope's `failure`;
//   - LinkLost: a connection of an end was lost; it is made again (to the next address) and what was not
//     settled comes again;
//   - CannotTakeNow: the sink or the host cannot take the message now (a refused publish, a queue down or
//     full, the descriptor table or the disk full). The message is held: neither settled nor failed; the
//     refused step alone is tried again, with growing pauses, until it passes or the run is stopped.
// When in doubt, an end raises CannotTakeNow.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

namespace flowhost {

struct LinkLost : std::runtime_error {
  // `permanent`: trying again cannot help (access refused, arguments the server refuses, TLS files that
  // cannot be read): the run ends at once with exit status 2.
  explicit LinkLost(const std::string &what, bool permanent_ = false) : std::runtime_error(what), permanent(permanent_) {}
  bool permanent;
};

struct CannotTakeNow : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Before a run: the command line or the setup is wrong (exit status 2), whichever folder finds it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The setup failed for a reason that may pass by itself: exit status 1, so that a service manager tries
// again.
struct SetupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The errors of the host's own resources: what a message meets that is no fault of its own and that
// passes once the host has room again.
inline bool hostCannotTakeNow(int error) {
  return error == EMFILE || error == ENFILE || error == ENOSPC || error == ENOMEM || error == EIO
#ifdef EDQUOT
         || error == EDQUOT
#endif
      ;
}

} // namespace flowhost
