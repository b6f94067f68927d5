/*
 * Maps byte contents, special strings and file extensions to codec names and extensions by asking
 * the codec library's format table. Lookups by bytes or by special string take a single entry from
 * the library, while lookups by extension walk compressionFormats(). Each function returns "" when
 * nothing matches.
 */
#include "mapping/codec_names.hpp"

#include <cstring>

#include "compression.h"
#include "mapping/cci_text.hpp"

namespace flowhost {

// Formats, codec names and extensions are the codec library's: the host only asks.
std::string formatExtension(std::string_view bytes) {
  const CompressionFormat *format = compressionFormatOf(bytes.data(), bytes.size());
  return format != nullptr ? format->extension : "";
}

std::string formatNameOf(std::string_view bytes) {
  const CompressionFormat *format = compressionFormatOf(bytes.data(), bytes.size());
  return format != nullptr ? format->name : "";
}

std::string codecOfExtension(const std::string &extension) {
  // The table ends at an entry with a null name; extensions are compared exactly, so case matters.
  for (const CompressionFormat *format = compressionFormats(); format->name != nullptr; ++format)
    if (extension == format->extension) return format->name;
  return "";
}

std::string codecNameOf(const std::string &special) {
  // The converted special string lives only until the end of this statement, which covers the
  // call.
  const CompressionFormat *format = compressionFormatOfSpecial(toCci(special).data());
  return format != nullptr ? format->name : "";
}

std::string extensionOfCodec(const std::string &special) {
  const CompressionFormat *format = compressionFormatOfSpecial(toCci(special).data());
  return format != nullptr ? format->extension : "";
}

std::string knownExtensionOf(const std::string &name) {
  for (const CompressionFormat *format = compressionFormats(); format->name != nullptr; ++format) {
    const size_t n = std::strlen(format->extension);
    // The name must be longer than the extension, so ".gz" alone gives ""; the first match in
    // table order wins.
    if (name.size() > n && name.compare(name.size() - n, n, format->extension) == 0) return format->extension;
  }
  return "";
}

} // namespace flowhost
