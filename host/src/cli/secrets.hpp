// Secrets never on the command line: a password comes from a file (a systemd credential, a file only the
// service can read) or from the environment, and is never printed.
#pragma once

#include <optional>
#include <string>

namespace flowhost {

// The password in `file` (its first line), else FLOWHOST_AMQP_PASSWORD, else none. Throws UsageError
// when the file cannot be read. A relative file is looked for in $CREDENTIALS_DIRECTORY first (systemd's
// LoadCredential=), then in `base`.
std::optional<std::string> readSecret(const std::string &file, const std::string &base);

} // namespace flowhost
