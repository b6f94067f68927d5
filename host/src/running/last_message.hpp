// Whether the calling thread is evaluating the last message its source will give it. The libraries the
// host loads (the broker's and the nodes') keep the large blocks a message gives back, for the thread's
// next message; after the last one those blocks would only hold their pages while the output is written,
// and the page cache would fault in fresh ones instead. The libraries ask through kivKeepGivenBlocks.
#pragma once

#include "kiv_export.h"

namespace flowhost {

// For its lifetime, marks what the calling thread evaluates as its last message (or not).
class LastMessage {
public:
  explicit LastMessage(bool last) noexcept;
  ~LastMessage();
  LastMessage(const LastMessage &) = delete;
  LastMessage &operator=(const LastMessage &) = delete;

private:
  bool before_;
};

} // namespace flowhost

// Non-zero while the calling thread should keep the large blocks given back to it (see reused_blocks.hpp).
// Exported from the executable (host/CMakeLists.txt), where the libraries' weak reference finds it.
extern "C" KIV_EXPORT int kivKeepGivenBlocks(void);
