// Formats, codec names and file extensions as the codec library knows them, for naming outputs and
// content encodings.
#pragma once

#include <string>
#include <string_view>

namespace flowhost {

// The extension of the format the codec library recognises in the bytes (".zst", ".gz", ...), else "".
std::string formatExtension(std::string_view bytes);
// The name of that format ("zstd", "gzip", "zlib", ...), else "".
std::string formatNameOf(std::string_view bytes);
// The extension of the codec that a special string names ("gzip:9" gives ".gz", "" gives ".zst"), or "".
std::string extensionOfCodec(const std::string &special);
// The codec that a special string names, as a content encoding ("" gives "zstd", "GZIP:9" gives "gzip";
// "" for a string the codec library refuses).
std::string codecNameOf(const std::string &special);
// The codec whose data has that extension (".zst" gives "zstd"), or "".
std::string codecOfExtension(const std::string &extension);
// The codec extension that a file name ends with, or "".
std::string knownExtensionOf(const std::string &name);

} // namespace flowhost
