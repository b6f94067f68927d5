// The message source passed with every exception and log entry: the catalogue "CompressorCatalogue".
#include <cstdlib>

#include "raise.hpp"

extern "C" {
KIVNODEUTILS_API CciChar *messageSourcePointer = nullptr;
}

extern "C" KIVNODEUTILS_API void initMessageSourcePointer(void) {
  // Set once per load: the plug-in's entry may run again, and the text never changes, so a second call
  // keeps the first string rather than leaking it.
  if (messageSourcePointer == nullptr) messageSourcePointer = CciString("CompressorCatalogue");
}

namespace {
// The string lives as long as the library: released when the library is unloaded, not before.
struct ReleaseAtUnload {
  ~ReleaseAtUnload() {
    std::free(messageSourcePointer);
    messageSourcePointer = nullptr;
  }
} releaseAtUnload;
} // namespace
