// This thread's pending exception: set when propagation catches what a downstream node raised.
#pragma once

#include "cci_exception.hpp"

namespace broker {

void setPending(const cci::Exception &exception);
void setPending(cci::Diagnostic diagnostic);

} // namespace broker
