// Base64 for byte arrays in tree files.
#pragma once

#include <optional>
#include <string>

namespace flowhost {

std::string toBase64(const std::string &bytes);
// The decoded bytes, or nothing when the text is not base64.
std::optional<std::string> fromBase64(const std::string &text);

} // namespace flowhost
