// What the test switch keeps of log entries and raised exceptions while it is on.
#pragma once

#include "cci_exception.hpp"

namespace broker {

// Both return false when the switch is off, so that the caller can show the entry elsewhere.
bool recordLogEntry(const cci::Diagnostic &entry);
void recordException(const cci::Diagnostic &exception);

} // namespace broker
