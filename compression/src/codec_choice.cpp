// The special string of the compressing node: empty (or null) for zstd level 3, otherwise
// "codec[:level]" with a codec name in any letter case and a level in that codec's range, and for zstd
// "zstd:level:dict=NAME". Anything else is refused with a reason that quotes the string: never a silent
// default.
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "codec.hpp"
#include "thread_object.hpp"

namespace compression {
namespace {

// The one table of codecs: the public record (name and file extension) in the order of Codec, then the
// levels of each.
constexpr CompressionFormat kFormats[] = {{"zstd", ".zst"}, {"gzip", ".gz"}, {"zlib", ".zz"}, {"lz4", ".lz4"},
                                          {"xz", ".xz"},    {"bzip2", ".bz2"}, {"zip", ".zip"},
                                          {nullptr, nullptr}};

struct Family {
  const char *name;
  Codec codec;
  int defaultLevel;
  int minLevel;
  int maxLevel;
};

const Family *families() {
  auto name = [](Codec codec) { return kFormats[static_cast<int>(codec)].name; };
  static const Family table[] = {
      {name(Codec::Zstd), Codec::Zstd, 3, ZSTD_minCLevel(), ZSTD_maxCLevel()},
      {name(Codec::Gzip), Codec::Gzip, 6, 1, 9},
      {name(Codec::Zlib), Codec::Zlib, 6, 1, 9},
      {name(Codec::Lz4), Codec::Lz4, 1, 1, 12},
      {name(Codec::Xz), Codec::Xz, 6, 0, 9},
      {name(Codec::Bzip2), Codec::Bzip2, 9, 1, 9},
      {nullptr, Codec::Zstd, 0, 0, 0},
  };
  return table;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

} // namespace

// A file of the dictionary folder: no separators, no "..", no hidden file, nothing a shell or another
// system's file names would read otherwise.
bool isDictionaryName(const std::string &name) {
  if (name.empty() || name[0] == '.' || name.size() > 255) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

const char *codecName(Codec codec) { return formatOf(codec)->name; }

const CompressionFormat *formats() { return kFormats; }

const CompressionFormat *formatOf(Codec codec) { return &kFormats[static_cast<int>(codec)]; }

Choice specialChoice(const CciChar *special) {
  // A node passes the same string message after message: the thread keeps the last one it parsed.
  struct Last {
    std::vector<CciChar> text; // with its terminating 0
    Choice choice;
    bool parsed = false;
  };
  Last *last = kiv::threadObject<Last>();
  if (last == nullptr || special == nullptr) return parseSpecial(special);
  size_t length = 0;
  while (special[length] != 0 && length < 4096) ++length;
  if (last->parsed && last->text.size() == length + 1 && std::equal(special, special + length + 1, last->text.begin()))
    return last->choice;
  Choice choice = parseSpecial(special);
  last->parsed = false;
  last->text.assign(special, special + length + 1);
  last->choice = choice;
  last->parsed = special[length] == 0; // a string longer than kept is parsed every time
  return choice;
}

Choice parseSpecial(const CciChar *special) {
  std::string text;
  if (special != nullptr)
    for (const CciChar *p = special; *p != 0; ++p) {
      if (*p > 0x7E || *p < 0x20)
        throw Failure(COMPRESSION_BAD_SPECIAL, "special string holds a character that no codec name or level has");
      text.push_back(static_cast<char>(*p));
    }
  if (text.empty()) return Choice{};

  const size_t colon = text.find(':');
  std::string name = text.substr(0, colon);
  for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Family *family = families();
  while (family->name != nullptr && name != family->name) ++family;
  if (family->name == nullptr)
    throw Failure(COMPRESSION_BAD_SPECIAL,
                  "unknown codec in special string " + quoted(text) + " (known: zstd, gzip, zlib, lz4, xz, bzip2)");
  if (colon == std::string::npos) return Choice{family->codec, family->defaultLevel, {}};

  std::string level = text.substr(colon + 1);
  std::string dictionary;
  if (const size_t option = level.find(':'); option != std::string::npos) {
    dictionary = level.substr(option + 1);
    level.resize(option);
    if (dictionary.rfind("dict=", 0) != 0)
      throw Failure(COMPRESSION_BAD_SPECIAL, "unknown option after the level in special string " + quoted(text) +
                                                 " (the one option is dict=NAME)");
    dictionary.erase(0, 5);
    if (family->codec != Codec::Zstd)
      throw Failure(COMPRESSION_BAD_SPECIAL, "dictionaries are for zstd only, in special string " + quoted(text));
    if (!isDictionaryName(dictionary))
      throw Failure(COMPRESSION_BAD_SPECIAL, "bad dictionary name in special string " + quoted(text) +
                                                 ": a file name of letters, digits, '.', '_' and '-', not starting with '.'");
  }
  size_t digits = level.size() > 0 && level[0] == '-' ? 1 : 0;
  bool valid = level.size() > digits && level.size() - digits <= 3;
  for (size_t i = digits; valid && i < level.size(); ++i) valid = std::isdigit(static_cast<unsigned char>(level[i])) != 0;
  if (!valid) throw Failure(COMPRESSION_BAD_SPECIAL, "bad level in special string " + quoted(text));
  const int value = std::stoi(level);
  if (value < family->minLevel || value > family->maxLevel)
    throw Failure(COMPRESSION_BAD_SPECIAL, "level " + std::to_string(value) + " is out of range " +
                                               std::to_string(family->minLevel) + ".." + std::to_string(family->maxLevel) +
                                               " for " + family->name + " in special string " + quoted(text));
  return Choice{family->codec, value, std::move(dictionary)};
}

} // namespace compression
