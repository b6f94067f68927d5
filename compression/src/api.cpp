// The two exported routines: choose or recognise the codec, run it into the caller's output block, and
// turn every failure into a result with a reason readable on the same thread.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <utility>

#include "codec.hpp"
#include "dictionary_store.hpp"
#include "environment.hpp"
#include "thread_object.hpp"

namespace {

// What the thread's last call left to be read after it: its reason (a thread whose reason could not be
// kept reads a fixed text), and the dictionary ID a decompressData needed and did not find (0: none). One
// object, so that a call looks up one thread object to begin.
struct CallRecord {
  std::string reason;
  uint32_t missing = 0;
  compression::EnvironmentSeen seen; // the settings as this thread last read them
};

// Holds no state of its own, so the one global object serves every thread. Each operation looks up
// the calling thread's CallRecord; when there is none, assignments and clears are dropped and
// c_str() gives a fixed text.
struct LastError {
  LastError &operator=(const std::string &text) {
    if (CallRecord *record = kiv::threadObject<CallRecord>()) record->reason = text;
    return *this;
  }
  void clear() {
    if (CallRecord *record = kiv::threadObject<CallRecord>()) record->reason.clear();
  }
  // The pointer is into the thread's own string. It stays valid until the next assignment or clear
  // on this thread.
  const char *c_str() const {
    const CallRecord *record = kiv::threadObject<CallRecord>();
    return record != nullptr ? record->reason.c_str() : "out of memory (no room for the reason either)";
  }
};
LastError lastError;

// A call begins: nothing of the last one is left to read. Returns the thread's record (null without memory).
CallRecord *beginCall() {
  // Only guarded() calls this. Folder calls clear just the reason, so a missing dictionary ID left
  // by a decompressData survives them until compressionMissingDictionary reads it.
  CallRecord *record = kiv::threadObject<CallRecord>();
  if (record != nullptr) {
    record->reason.clear();
    record->missing = 0;
  }
  return record;
}

void setMissing(uint32_t id) {
  if (CallRecord *record = kiv::threadObject<CallRecord>()) record->missing = id;
}

// Runs work(settings) with the environment's settings now; every failure becomes a result with its reason.
template <class Work> int guarded(ByteArray *in, ByteArray *out, Work &&work) {
  CallRecord *record = beginCall();
  // A negative size, or a non-empty record with a null pointer, is refused before any setting is
  // read. `out->size` is reset only when it is negative, so `out` still describes a block the
  // caller can release.
  if (in == nullptr || out == nullptr || in->size < 0 || (in->size > 0 && in->pointer == nullptr)) {
    if (out != nullptr && out->size < 0) out->size = 0;
    lastError = "null or negative byte array record";
    return COMPRESSION_BAD_ARGUMENT;
  }
  try {
    compression::EnvironmentSeen unkept; // without a record, walked afresh
    // Reads the settings through the thread's record when there is one. A thread without a record
    // reads them afresh on every call.
    work(compression::environment(record != nullptr ? record->seen : unkept));
    return COMPRESSION_OK;
  } catch (const compression::Failure &f) {
    lastError = f.what();
    setMissing(f.missingDictionary);
    out->size = 0;
    return f.result;
  } catch (const std::bad_alloc &) {
    lastError = "out of memory";
    out->size = 0;
    return COMPRESSION_NO_MEMORY;
  }
}

// A call on the dictionary folder: every failure becomes a result with its reason.
template <class Work> int folderCall(Work &&work) {
  // Clears only the reason: `missing` is left for compressionMissingDictionary.
  lastError.clear();
  try {
    work();
    return COMPRESSION_OK;
  } catch (const compression::Failure &f) {
    lastError = f.what();
    return f.result;
  } catch (const std::bad_alloc &) {
    lastError = "out of memory";
    return COMPRESSION_NO_MEMORY;
  }
}

// A null store means COMPRESSION_DICTIONARIES is unset. The throw becomes
// COMPRESSION_BAD_CONFIGURATION through folderCall.
compression::DictionaryStore &folderStore() {
  compression::DictionaryStore *store = compression::dictionaryStore();
  if (store == nullptr) throw compression::Failure(COMPRESSION_BAD_CONFIGURATION, "COMPRESSION_DICTIONARIES is not set");
  return *store;
}

} // namespace

using namespace compression;

extern "C" COMPRESSION_API int compressData(ByteArray *in, ByteArray *out, const CciChar *special) {
  return guarded(in, out, [&](const Environment &settings) {
    dictionaryStore(settings.dictionaries); // a misconfigured folder fails every call
    // Runs after the folder check, so a misconfigured folder is reported even for a good special
    // string. The parse is reused when this thread passed the same string last time.
    const Choice choice = specialChoice(special);
    // Compression is bounded only by the largest byte array, not by COMPRESSION_MAX_OUTPUT.
    Output output(*out, kLargestByteArray);
    const auto size = static_cast<size_t>(in->size);
    switch (choice.codec) {
    case Codec::Zstd: compressZstd(in->pointer, size, choice, output); break;
    case Codec::Gzip: compressDeflate(in->pointer, size, choice.level, true, output); break;
    case Codec::Zlib: compressDeflate(in->pointer, size, choice.level, false, output); break;
    case Codec::Lz4: compressLz4(in->pointer, size, choice.level, output); break;
    case Codec::Xz: compressXz(in->pointer, size, choice.level, output); break;
    case Codec::Bzip2: compressBzip2(in->pointer, size, choice.level, output); break;
    case Codec::Zip: throw Failure(COMPRESSION_BAD_SPECIAL, "zip is read, not written"); // no special string names it
    }
    // Reached only when the codec returned, so `out->size` gets the used byte count only on
    // success.
    output.finish();
  });
}

extern "C" COMPRESSION_API int decompressData(ByteArray *in, ByteArray *out, const CciChar *) {
  return guarded(in, out, [&](const Environment &settings) {
    dictionaryStore(settings.dictionaries);
    // Unlike compression, the output is bounded by COMPRESSION_MAX_OUTPUT as the settings hold it.
    Output output(*out, decompressionBound(settings.maxOutput));
    const auto size = static_cast<size_t>(in->size);
    // detectFormat throws when no format matches, so every case reached here names a codec.
    switch (detectFormat(in->pointer, size)) {
    case Codec::Zstd: decompressZstd(in->pointer, size, output); break;
    case Codec::Gzip: decompressDeflate(in->pointer, size, true, output); break;
    case Codec::Zlib: decompressDeflate(in->pointer, size, false, output); break;
    case Codec::Lz4: decompressLz4(in->pointer, size, output); break;
    case Codec::Xz: decompressXz(in->pointer, size, output); break;
    case Codec::Bzip2: decompressBzip2(in->pointer, size, output); break;
    case Codec::Zip: decompressZip(in->pointer, size, output); break;
    }
    output.finish();
  });
}

extern "C" COMPRESSION_API const char *compressionConfigurationError(void) {
  try {
    // Checks both settings straight from the environment, without running a codec. The text is
    // returned through lastError, so it lives until this thread's next call.
    decompressionBound();
    dictionaryStore();
    return nullptr;
  } catch (const Failure &f) {
    lastError = f.what();
    return lastError.c_str();
  }
}

extern "C" COMPRESSION_API const char *compressionSpecialError(const CciChar *special) {
  try {
    const Choice choice = specialChoice(special);
    // A dictionary it names must be there and usable now.
    if (!choice.dictionary.empty()) {
      DictionaryStore *store = dictionaryStore();
      if (store == nullptr)
        throw Failure(COMPRESSION_NO_DICTIONARY, "the special string names dictionary \"" + choice.dictionary +
                                                     "\", but no dictionary folder is set (COMPRESSION_DICTIONARIES)");
      // Resolves the dictionary as compressData would, so that a missing or unusable file fails
      // here.
      store->byName(choice.dictionary)->forLevel(choice.level);
    }
    return nullptr;
  } catch (const Failure &f) {
    lastError = f.what();
    return lastError.c_str();
  }
}

extern "C" COMPRESSION_API int compressionListDictionaries(void (*visit)(const CompressionDictionary *, void *),
                                                           void *context) {
  return folderCall([&] {
    DictionaryStore &store = folderStore();
    // Taken from the files' own clock so it can be subtracted from `file.modified`. A file stamped
    // in the future gives a negative age.
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const DictionaryFile &file : store.survey()) {
      // The strings point into the survey result, a temporary that lives until the loop ends. So
      // each record is valid only during its `visit`.
      const CompressionDictionary record{
          file.name.c_str(), file.id, static_cast<long long>(file.size),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - file.modified).count()),
          file.problem.empty() ? nullptr : file.problem.c_str()};
      // With a null `visit` the folder is still read whole, but nothing is reported.
      if (visit != nullptr) visit(&record, context);
    }
  });
}

extern "C" COMPRESSION_API unsigned int compressionMissingDictionary(void) {
  CallRecord *record = kiv::threadObject<CallRecord>();
  if (record == nullptr) return 0;
  // Returns the ID and resets it to 0 in one step. A second read gives 0.
  return std::exchange(record->missing, 0);
}

extern "C" COMPRESSION_API int compressionCheckDictionary(const void *bytes, size_t size, unsigned int *id) {
  lastError.clear();
  try {
    uint32_t found = 0;
    // An empty problem text means the bytes can serve as a dictionary, and `found` then holds its
    // ID.
    const std::string problem =
        bytes == nullptr ? std::string("no bytes") : dictionaryProblem(static_cast<const unsigned char *>(bytes), size, found);
    if (id != nullptr) *id = problem.empty() ? found : 0;
    if (problem.empty()) return COMPRESSION_OK;
    lastError = problem;
    return COMPRESSION_NO_DICTIONARY;
  } catch (const std::bad_alloc &) {
    lastError = "out of memory";
    return COMPRESSION_NO_MEMORY;
  }
}

extern "C" COMPRESSION_API int compressionAddDictionary(const void *bytes, size_t size, const char *name, unsigned int *id,
                                                       int *written) {
  // Zeroed before any check, so both read 0 on every failure, including a missing folder.
  if (id != nullptr) *id = 0;
  if (written != nullptr) *written = 0;
  return folderCall([&] {
    DictionaryStore &store = folderStore();
    if (bytes == nullptr || name == nullptr) throw Failure(COMPRESSION_BAD_ARGUMENT, "no bytes or no name");
    uint32_t found = 0;
    // False when the folder already holds these bytes under that ID. That is success with nothing
    // written.
    const bool added = store.add(name, static_cast<const unsigned char *>(bytes), size, found);
    if (id != nullptr) *id = found;
    if (written != nullptr) *written = added ? 1 : 0;
  });
}

extern "C" COMPRESSION_API int compressionReplaceDictionary(const void *bytes, size_t size, const char *name, unsigned int *id) {
  if (id != nullptr) *id = 0;
  return folderCall([&] {
    DictionaryStore &store = folderStore();
    if (bytes == nullptr || name == nullptr) throw Failure(COMPRESSION_BAD_ARGUMENT, "no bytes or no name");
    uint32_t found = 0;
    store.replace(name, static_cast<const unsigned char *>(bytes), size, found);
    if (id != nullptr) *id = found;
  });
}

extern "C" COMPRESSION_API int compressionRefuseDictionaryId(unsigned int id, const char *why) {
  // A null reason becomes "refused".
  return folderCall([&] { folderStore().refuseId(id, why != nullptr ? why : "refused"); });
}

// Read straight from the environment on each call, not from the thread's cached settings.
extern "C" COMPRESSION_API const char *compressionDictionaryFolder(void) { return std::getenv("COMPRESSION_DICTIONARIES"); }

extern "C" COMPRESSION_API const char *compressionLastError(void) { return lastError.c_str(); }

extern "C" COMPRESSION_API const CompressionFormat *compressionFormats(void) { return compression::formats(); }

extern "C" COMPRESSION_API const CompressionFormat *compressionFormatOf(const void *bytes, size_t size) {
  // Null bytes give null without any read. Otherwise at most `size` bytes are looked at.
  if (bytes == nullptr) return nullptr;
  const auto codec = compression::recogniseFormat(static_cast<const unsigned char *>(bytes), size);
  return codec ? compression::formatOf(*codec) : nullptr;
}

extern "C" COMPRESSION_API const CompressionFormat *compressionFormatOfSpecial(const CciChar *special) {
  try {
    // Failure derives from std::runtime_error, so a refused string gives null. Unlike
    // compressionSpecialError, this neither checks a named dictionary nor sets the reason.
    return compression::formatOf(compression::parseSpecial(special).codec);
  } catch (const std::exception &) {
    return nullptr;
  }
}
