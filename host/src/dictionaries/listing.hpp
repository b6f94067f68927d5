// `flowhost dict list`: the dictionary folder as the codec library sees it.
#pragma once

#include <string>

namespace flowhost {

// Prints each file with its ID, size and age, or why it cannot serve; exit status 0 when every file can
// serve, 1 when some cannot (throws UsageError when there is no readable folder). `folder` empty: the
// one COMPRESSION_DICTIONARIES names.
int listDictionaries(const std::string &folder);

} // namespace flowhost
