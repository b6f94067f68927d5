#include "dictionaries/listing.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "running/failures.hpp"
#include "compression.h"
#include "dictionaries/ledger.hpp"
#include "running/report.hpp"

namespace flowhost {
namespace {

std::string ageText(long long seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  if (seconds < 172800) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

} // namespace

int listDictionaries(const std::string &folderGiven) {
  if (!folderGiven.empty()) { // the folder as the codec library reads it
#if defined(_WIN32)
    _putenv_s("COMPRESSION_DICTIONARIES", folderGiven.c_str());
#else
    setenv("COMPRESSION_DICTIONARIES", folderGiven.c_str(), 1);
#endif
  }
  struct Listing {
    int files = 0;
    int unusable = 0;
    std::map<std::string, std::string> origins;
    std::map<unsigned, DictionaryUses> uses;
  } listing;
  const char *folder = compressionDictionaryFolder();
  if (folder != nullptr) {
    std::string origins, uses; // notes that cannot be read are named, never taken for no notes
    listing.origins = originsIn(folder, &origins);
    listing.uses = usesIn(folder, &uses);
    for (const std::string &problem : {origins, uses})
      if (!problem.empty()) std::fprintf(stderr, "flowhost: notes %s; what they hold is not shown\n", problem.c_str());
  }
  auto print = [](const CompressionDictionary *d, void *context) {
    auto *seen = static_cast<Listing *>(context);
    if (seen->files++ == 0)
      std::printf("%-10s  %-24s  %10s  %8s  %10s  %-28s  %s\n", "ID", "NAME", "SIZE", "AGE", "MESSAGES", "ORIGIN", "PROBLEM");
    if (d->problem != nullptr) ++seen->unusable;
    const std::string id = d->id != 0 ? std::to_string(d->id) : "-";
    const auto origin = seen->origins.find(d->name);
    const auto use = seen->uses.find(d->id);
    const long messages = d->id != 0 && use != seen->uses.end() ? use->second.messages : 0;
    std::printf("%-10s  %-24s  %10s  %8s  %10ld  %-28s  %s\n", id.c_str(), d->name, humanBytes(d->size).c_str(), ageText(d->ageSeconds).c_str(),
                messages, origin != seen->origins.end() ? origin->second.c_str() : "file", d->problem != nullptr ? d->problem : "");
  };
  if (compressionListDictionaries(print, &listing) != COMPRESSION_OK)
    throw UsageError(folder == nullptr ? "no dictionary folder: set COMPRESSION_DICTIONARIES or name one (flowhost dict list FOLDER)"
                                       : compressionLastError());
  std::printf("%s: %d file%s, %d usable\n", folder, listing.files, listing.files == 1 ? "" : "s", listing.files - listing.unusable);
  return listing.unusable == 0 ? 0 : 1;
}

} // namespace flowhost
