#include "running/last_message.hpp"

namespace flowhost {
namespace {
thread_local bool evaluatingLast = false;
} // namespace

LastMessage::LastMessage(bool last) noexcept : before_(evaluatingLast) { evaluatingLast = last; }

LastMessage::~LastMessage() { evaluatingLast = before_; }

} // namespace flowhost

// Exported from the executable (host/CMakeLists.txt), where the libraries' weak reference finds it.
#if defined(__ELF__)
#define FLOWHOST_EXPORTED __attribute__((visibility("default")))
#else
#define FLOWHOST_EXPORTED
#endif
extern "C" FLOWHOST_EXPORTED int kivKeepGivenBlocks(void) { return flowhost::evaluatingLast ? 0 : 1; }
