// The message source passed with every exception and log entry: the catalogue "CompressorCatalogue".
#include "raise.hpp"

extern "C" {
KIVNODEUTILS_API CciChar *messageSourcePointer = nullptr;
}

extern "C" KIVNODEUTILS_API void initMessageSourcePointer(void) {
  // Set once per process: the plug-in may be loaded again, and the text never changes, so a second
  // call keeps the first string rather than leaking it.
  if (messageSourcePointer == nullptr) messageSourcePointer = CciString("CompressorCatalogue");
}
