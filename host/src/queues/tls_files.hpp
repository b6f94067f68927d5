// The certificate files an amqps:// address names, checked before any connection: a missing file, one
// that is not PEM or a key that does not belong to its certificate cannot be mended by connecting again.
#pragma once

#include "queues/amqp_address.hpp"

namespace flowhost {

// Throws AddressError naming the file and what is wrong with it.
void checkTlsFiles(const AmqpAddress &address);

} // namespace flowhost
