// What the dictionary folder's files do not say themselves: where each dictionary came from (a stream,
// trained by a run, trained by dict train; a file put there by hand says nothing) and how many messages
// used each ID. Kept as hidden files of the folder, which the codec library passes over, one line per
// fact, appended whole, so that processes sharing the folder never mix their lines; compacted (rewritten
// whole, at once) once they grow past a bound. Never written or read through a link, a FIFO or a device:
// nothing outside the folder is touched, whatever the folder holds.
#pragma once

#include <map>
#include <string>

namespace flowhost {

struct DictionaryUses {
  long messages = 0;
  long long bytes = 0;
};

// Says where the dictionary file `name` of `folder` came from.
void noteOrigin(const std::string &folder, const std::string &name, const std::string &origin);
// Adds a run's uses to the folder's count, by dictionary ID.
void noteUses(const std::string &folder, const std::map<unsigned, DictionaryUses> &uses);
// What the folder's notes say: origins by file name (the last note of a name), uses by ID (summed). A
// notes file that cannot be read is named in `problem` (when given), with why.
std::map<std::string, std::string> originsIn(const std::string &folder, std::string *problem = nullptr);
std::map<unsigned, DictionaryUses> usesIn(const std::string &folder, std::string *problem = nullptr);

} // namespace flowhost
