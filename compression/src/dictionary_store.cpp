// The dictionary folder: read at most once a second, each file's ID taken from its header, a file read
// whole and digested only when a frame or a special string needs it.
#include "dictionary_store.hpp"

#include <zdict.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "thread_object.hpp"

namespace compression {
namespace {

constexpr const char *kVariable = "COMPRESSION_DICTIONARIES";
constexpr unsigned char kMagic[4] = {0x37, 0xA4, 0x30, 0xEC}; // 0xEC30A437, little-endian
constexpr auto kReadingInterval = std::chrono::seconds(1);
// How often a watched folder is listed all the same.
constexpr auto kBackstopInterval = std::chrono::seconds(60);

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

uint32_t littleEndian32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The ID from a file's first bytes, or why it has none.
std::string headerProblem(const unsigned char *bytes, size_t size, uint64_t fileSize, uint32_t &id) {
  id = 0;
  if (fileSize == 0) return "it is empty";
  if (fileSize > kLargestDictionary)
    return "it is " + std::to_string(fileSize) + " bytes; a dictionary may have at most " +
           std::to_string(kLargestDictionary) + " bytes";
  if (size < 8 || std::memcmp(bytes, kMagic, 4) != 0)
    return "it is not a zstd dictionary (no dictionary header: raw content has no ID for a frame to name)";
  id = littleEndian32(bytes + 4);
  if (id == 0) return "its dictionary ID is 0, which a frame cannot name";
  return {};
}

// Whether the entropy tables behind a good header can be read.
std::string tableProblem(const unsigned char *bytes, size_t size) {
  const size_t header = ZDICT_getDictHeaderSize(bytes, size);
  if (ZDICT_isError(header)) return std::string("it is corrupt or truncated (") + ZDICT_getErrorName(header) + ")";
  return {};
}

std::string readProblem(const std::filesystem::path &path, std::vector<unsigned char> &bytes, size_t most) {
#if !defined(_WIN32)
  // Never from a FIFO or a device planted in the folder (which would block); a link to a dictionary file
  // is read, as operators place them.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "it cannot be opened";
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return "it is not a regular file";
  }
  bytes.resize(most);
  size_t done = 0;
  while (done < most) {
    const ssize_t n = ::read(fd, bytes.data() + done, most - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "it cannot be read";
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return {};
#else
  std::ifstream file(path, std::ios::binary);
  if (!file) return "it cannot be opened";
  bytes.resize(most);
  file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(most));
  if (file.bad()) return "it cannot be read";
  bytes.resize(static_cast<size_t>(file.gcount()));
  return {};
#endif
}

} // namespace

std::string dictionaryProblem(const unsigned char *bytes, size_t size, uint32_t &id) {
  if (std::string problem = headerProblem(bytes, size, size, id); !problem.empty()) return problem;
  if (std::string problem = tableProblem(bytes, size); !problem.empty()) return problem;
  ZSTD_DDict *digested = ZSTD_createDDict(bytes, size);
  if (digested == nullptr) return "zstd cannot load it";
  ZSTD_freeDDict(digested);
  return {};
}

Dictionary::Dictionary(std::string path, uint32_t id, std::vector<unsigned char> bytes)
    : path_(std::move(path)), id_(id), bytes_(std::move(bytes)) {}

Dictionary::~Dictionary() {
  ZSTD_freeDDict(decoding_);
  for (auto &[level, digested] : encoding_) std::free(digested.workspace);
}

const ZSTD_DDict *Dictionary::forDecoding() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (decoding_ == nullptr) decoding_ = ZSTD_createDDict(bytes_.data(), bytes_.size());
  if (decoding_ == nullptr) throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: dictionary file " + path_ + ": zstd cannot load it");
  return decoding_;
}

// Made in a workspace of our own: libzstd up to 1.5.5 follows a null pointer in ZSTD_createCDict when its
// workspace cannot be allocated, where this way a failed allocation is only a failure.
const ZSTD_CDict *Dictionary::forLevel(int level) {
  std::lock_guard<std::mutex> hold(mutex_);
  Digested &digested = encoding_[level];
  if (digested.cdict == nullptr) {
    const ZSTD_compressionParameters parameters = ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, bytes_.size());
    const size_t size = ZSTD_estimateCDictSize_advanced(bytes_.size(), parameters, ZSTD_dlm_byCopy);
    void *made = std::malloc(size);
    if (made == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "zstd: out of memory for dictionary " + path_);
    const ZSTD_CDict *cdict =
        ZSTD_initStaticCDict(made, size, bytes_.data(), bytes_.size(), ZSTD_dlm_byCopy, ZSTD_dct_auto, parameters);
    if (cdict == nullptr) {
      std::free(made);
      throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: dictionary file " + path_ + ": zstd cannot load it");
    }
    digested = {made, cdict};
  }
  return digested.cdict;
}

DictionaryStore::DictionaryStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::string DictionaryStore::pathOf(const std::string &name) const { return (folder_ / name).string(); }

void DictionaryStore::throwUnreadable() const { throw Failure(COMPRESSION_BAD_CONFIGURATION, unreadable_); }

void DictionaryStore::check() {
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t next = nextReading_.load(std::memory_order_acquire);
  if (next != 0 && now < next && readable_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  refresh(lock);
  if (!readable_) throwUnreadable();
}

std::optional<DictionaryFile> DictionaryStore::examine(const std::filesystem::directory_entry &entry) const {
  const std::string name = entry.path().filename().string();
  // Hidden files are the temporary files of copying tools, never dictionaries.
  std::error_code fileError;
  if (name.empty() || name[0] == '.' || !entry.is_regular_file(fileError)) return std::nullopt;
  DictionaryFile file;
  file.name = name;
  file.size = entry.file_size(fileError);
  file.modified = entry.last_write_time(fileError);
  // files_ is in name order: what the last reading found is looked up, not searched for.
  auto known = std::lower_bound(files_.begin(), files_.end(), name, [](const DictionaryFile &f, const std::string &n) { return f.name < n; });
  if (known != files_.end() && known->name == name && known->size == file.size && known->modified == file.modified && !fileError)
    return *known;
  std::vector<unsigned char> header;
  file.problem = fileError ? "it cannot be read (" + fileError.message() + ")" : readProblem(entry.path(), header, 8);
  if (file.problem.empty()) file.problem = headerProblem(header.data(), header.size(), file.size, file.id);
  return file;
}

void DictionaryStore::refresh(std::unique_lock<std::mutex> &, bool missed) {
  const auto started = Clock::now();
  const int64_t next = nextReading_.load(std::memory_order_relaxed);
  const bool due = next == 0 || started.time_since_epoch().count() >= next;
  // A name or an ID not found lists the folder at once (a file system that sends no notifications, as a
  // network one, is seen this way), but no more often than a second and than the last listing took.
  const bool listAtOnce = missed && started >= nextMissListing_;
  if (!due && !listAtOnce) return;
  // Timed from the end of this reading, and at least as long as it took: however large the folder, the
  // store spends at most half its time reading it.
  struct Done {
    std::atomic<int64_t> &next;
    Clock::time_point started;
    bool finished = false;
    ~Done() {
      if (!finished) return; // cut short (out of memory): the next call tries again
      const auto ended = Clock::now();
      next.store((ended + std::max<Clock::duration>(kReadingInterval, ended - started)).time_since_epoch().count(),
                 std::memory_order_release);
    }
  } done{nextReading_, started};

  std::set<std::string> changed;
  const bool everything = !watch_.take(changed) || listAtOnce || started >= nextListing_;
  std::vector<DictionaryFile> found;
  if (!everything) {
    // Only the names the kernel said changed are looked at again.
    found.reserve(files_.size() + changed.size());
    for (const DictionaryFile &file : files_)
      if (changed.count(file.name) == 0) found.push_back(file);
    for (const std::string &name : changed) {
      std::error_code error;
      const std::filesystem::directory_entry entry(folder_ / name, error);
      if (error || !entry.exists(error)) continue;
      if (std::optional<DictionaryFile> file = examine(entry)) found.push_back(std::move(*file));
    }
  } else {
    if (!watch_.watching()) watch_.start(folder_.string()); // before the listing: nothing during it is missed
    std::error_code error;
    std::filesystem::directory_iterator entries(folder_, error);
    const std::string variable = std::string(kVariable) + "=" + quoted(folder_.string());
    if (error) {
      if (readable_.exchange(false)) reading_.fetch_add(1);
      unreadable_ = variable + " is not a readable folder (" + error.message() + "); no dictionary can be used";
      done.finished = true;
      return;
    }
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      if (error) break;
      if (std::optional<DictionaryFile> file = examine(*entries)) found.push_back(std::move(*file));
    }
    if (error) {
      if (readable_.exchange(false)) reading_.fetch_add(1);
      unreadable_ = variable + " cannot be read to its end (" + error.message() + "); no dictionary can be used";
      done.finished = true;
      return;
    }
    const auto ended = Clock::now();
    const auto took = ended - started;
    nextMissListing_ = ended + std::max<Clock::duration>(kReadingInterval, took);
    // With notifications a full listing is only a backstop (for what a file system does not tell).
    nextListing_ = watch_.watching() ? ended + std::max<Clock::duration>(kBackstopInterval, 30 * took) : ended;
  }
  std::sort(found.begin(), found.end(), [](const DictionaryFile &a, const DictionaryFile &b) { return a.name < b.name; });
  // Loaded dictionaries whose file went or changed are dropped; threads still using one keep it.
  for (auto it = loaded_.begin(); it != loaded_.end();) {
    auto after = std::find_if(found.begin(), found.end(), [&](const DictionaryFile &f) { return f.name == it->first; });
    auto before = std::find_if(files_.begin(), files_.end(), [&](const DictionaryFile &f) { return f.name == it->first; });
    const bool kept = after != found.end() && before != files_.end() && after->size == before->size &&
                      after->modified == before->modified;
    it = kept ? std::next(it) : loaded_.erase(it);
  }
  const bool same = found.size() == files_.size() &&
                    std::equal(found.begin(), found.end(), files_.begin(), [](const DictionaryFile &a, const DictionaryFile &b) {
                      return a.name == b.name && a.size == b.size && a.modified == b.modified;
                    });
  files_ = std::move(found);
  unreadable_.clear();
  if (!readable_.exchange(true) || !same) reading_.fetch_add(1);
  done.finished = true;
}

void DictionaryStore::forget(const std::string &name) {
  if (name.empty()) return;
  files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const DictionaryFile &f) { return f.name == name; }), files_.end());
  loaded_.erase(name);
}

const DictionaryFile *DictionaryStore::otherWithId(const DictionaryFile &file) const {
  for (const DictionaryFile &other : files_)
    if (&other != &file && other.id == file.id && other.id != 0) return &other;
  return nullptr;
}

void DictionaryStore::refuseId(uint32_t id, const std::string &why) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_[id] = why;
}

std::shared_ptr<Dictionary> DictionaryStore::load(const DictionaryFile &file) {
  if (!file.problem.empty()) throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: dictionary file " + pathOf(file.name) + ": " + file.problem);
  if (auto refused = refused_.find(file.id); refused != refused_.end())
    throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: dictionary ID " + std::to_string(file.id) + " is not used: " + refused->second);
  auto ambiguous = [&] {
    if (const DictionaryFile *other = otherWithId(file))
      throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: dictionary ID " + std::to_string(file.id) + " is in both " +
                                                   pathOf(file.name) + " and " + pathOf(other->name) +
                                                   "; a frame could not tell them apart");
  };
  if (auto known = loaded_.find(file.name); known != loaded_.end()) {
    ambiguous();
    return known->second;
  }

  const std::string path = pathOf(file.name);
  auto fail = [&](const std::string &why) { throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: dictionary file " + path + ": " + why); };
  std::vector<unsigned char> bytes;
  // One byte more than the folder's reading found shows a file that grew since; the check of its header
  // below then tells whether it is still a dictionary.
  const size_t most = static_cast<size_t>(std::min(file.size, kLargestDictionary)) + 1;
  if (std::string problem = readProblem(folder_ / file.name, bytes, most); !problem.empty()) fail(problem);
  if (bytes.size() != file.size) fail("it changed while it was read; try again");
  uint32_t id = 0;
  if (std::string problem = headerProblem(bytes.data(), bytes.size(), bytes.size(), id); !problem.empty()) fail(problem);
  if (id != file.id) fail("it changed while it was read; try again");
  if (std::string problem = tableProblem(bytes.data(), bytes.size()); !problem.empty()) fail(problem);
  auto dictionary = std::make_shared<Dictionary>(path, id, std::move(bytes));
  dictionary->forDecoding(); // the last check of its tables, and the form most calls need
  ambiguous();
  loaded_[file.name] = dictionary;
  return dictionary;
}

const DictionaryFile *DictionaryStore::find(std::unique_lock<std::mutex> &lock, const std::function<bool(const DictionaryFile &)> &wanted) {
  refresh(lock);
  for (int tries = 0;; ++tries) {
    if (!readable_) throwUnreadable();
    for (const DictionaryFile &file : files_)
      if (wanted(file)) return &file;
    if (tries == 1) return nullptr;
    refresh(lock, true); // not found: the folder as it is now, where no notification told of it
  }
}

std::shared_ptr<Dictionary> DictionaryStore::byName(const std::string &name) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (const DictionaryFile *file = find(lock, [&](const DictionaryFile &f) { return f.name == name; })) return load(*file);
  throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: no dictionary named " + quoted(name) + " in " + folder_.string() +
                                               " (" + kVariable + ")");
}

std::shared_ptr<Dictionary> DictionaryStore::byId(uint32_t id) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (const DictionaryFile *file = find(lock, [&](const DictionaryFile &f) { return f.id == id && f.problem.empty(); }))
    return load(*file);
  Failure missing(COMPRESSION_NO_DICTIONARY, "zstd: the data needs dictionary ID " + std::to_string(id) + ", which is not in " +
                                                 folder_.string() + " (" + kVariable + ")");
  missing.missingDictionary = id;
  throw missing;
}

namespace {

bool sameBytes(const std::filesystem::path &path, const unsigned char *bytes, size_t size) {
  std::vector<unsigned char> held;
  return readProblem(path, held, size + 1).empty() && held.size() == size && std::memcmp(held.data(), bytes, size) == 0;
}

// A new file beside the folder's dictionaries, hidden from their readers, under a name no one can guess:
// made here, never through a link or over anything planted there. Returns its descriptor (or -1 with
// errno) and its path in `staged`.
int createStaged(const std::filesystem::path &folder, const std::string &name, std::filesystem::path &staged) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.adding", static_cast<unsigned long long>(random()));
    staged = folder / ("." + name + suffix);
#if defined(_WIN32)
    const int fd = _wopen(staged.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
#endif
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes the bytes whole (on disk before they have a name) to a staged file of their own; "" or why not.
std::string writeStaged(const std::filesystem::path &folder, const std::string &name, const unsigned char *bytes, size_t size,
                        std::filesystem::path &staged) {
  const int fd = createStaged(folder, name, staged);
  if (fd < 0) return std::string("cannot be written (") + std::strerror(errno) + ")";
  bool written = true;
  for (size_t done = 0; written && done < size;) {
#if defined(_WIN32)
    const int n = _write(fd, bytes + done, static_cast<unsigned>(std::min<size_t>(size - done, 1u << 30)));
#else
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
#endif
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
#if defined(_WIN32)
  written = written && _commit(fd) == 0;
#else
  written = written && fsync(fd) == 0;
#endif
  int error = errno;
#if defined(_WIN32)
  written = _close(fd) == 0 && written;
#else
  written = ::close(fd) == 0 && written;
#endif
  if (written) return "";
  if (error == 0) error = errno;
  std::error_code ignored;
  std::filesystem::remove(staged, ignored);
  return std::string("cannot be written (") + std::strerror(error) + ")";
}

// Writes the bytes and gives them the name `path` only where nothing is there yet (a link never replaces,
// nor follows one planted there).
std::string writeNew(const std::filesystem::path &folder, const std::string &name, const std::filesystem::path &path,
                     const unsigned char *bytes, size_t size) {
  std::filesystem::path staged;
  if (std::string problem = writeStaged(folder, name, bytes, size, staged); !problem.empty()) return problem;
  std::error_code ignored;
#if defined(_WIN32)
  const bool placed = !std::filesystem::exists(path, ignored) && (std::filesystem::rename(staged, path, ignored), !ignored);
  const int error = EEXIST;
#else
  const bool placed = link(staged.c_str(), path.c_str()) == 0;
  const int error = errno;
#endif
  std::filesystem::remove(staged, ignored);
  return placed ? "" : std::string("cannot be placed (") + std::strerror(error) + ")";
}

} // namespace

void DictionaryStore::checkIncoming(const std::string &name, const unsigned char *bytes, size_t size, uint32_t &id) const {
  if (!isDictionaryName(name))
    throw Failure(COMPRESSION_NO_DICTIONARY, "bad dictionary name " + quoted(name) +
                                                 ": a file name of letters, digits, '.', '_' and '-', not starting with '.'");
  if (std::string problem = dictionaryProblem(bytes, size, id); !problem.empty())
    throw Failure(COMPRESSION_NO_DICTIONARY, "dictionary " + quoted(name) + ": " + problem);
}

void DictionaryStore::listNow(std::unique_lock<std::mutex> &lock) {
  nextReading_.store(0, std::memory_order_relaxed);
  // Where the kernel says what changed, only those names are read again: adding the dictionaries of a
  // long stream one by one costs each add its own file, not the whole folder. Elsewhere, all of it.
  const bool notified = watch_.watching();
  if (!notified) nextMissListing_ = Clock::time_point{};
  refresh(lock, !notified);
  if (!readable_) throwUnreadable();
}

bool DictionaryStore::add(const std::string &name, const unsigned char *bytes, size_t size, uint32_t &id) {
  checkIncoming(name, bytes, size, id);
  std::unique_lock<std::mutex> lock(mutex_);
  listNow(lock);
  for (const DictionaryFile &file : files_) {
    if (file.id != id && file.name != name) continue;
    if (sameBytes(folder_ / file.name, bytes, size)) return false;
    throw Failure(COMPRESSION_NO_DICTIONARY, "dictionary " + quoted(name) + " (ID " + std::to_string(id) + "): " +
                                                 (file.name == name ? "the name" : "its ID") + " is taken by other bytes in " +
                                                 pathOf(file.name));
  }
  const std::filesystem::path path = folder_ / name;
  // Hidden from every reader of the folder until whole; this process's own.
  if (std::string problem = writeNew(folder_, name, path, bytes, size); !problem.empty()) {
    if (sameBytes(path, bytes, size)) return false; // another process added it meanwhile
    throw Failure(COMPRESSION_BAD_CONFIGURATION, "dictionary file " + path.string() + " " + problem);
  }
  listNow(lock);
  return true;
}

std::string DictionaryStore::replace(const std::string &name, const unsigned char *bytes, size_t size, uint32_t &id) {
  checkIncoming(name, bytes, size, id);
  std::unique_lock<std::mutex> lock(mutex_);
  listNow(lock);
  const DictionaryFile *former = nullptr;
  const DictionaryFile *promoted = nullptr; // these very bytes under another name: moved into place
  for (const DictionaryFile &file : files_) {
    if (file.name == name) former = &file;
    else if (file.id == id && sameBytes(folder_ / file.name, bytes, size)) promoted = &file;
    else if (file.id == id)
      throw Failure(COMPRESSION_NO_DICTIONARY, "dictionary " + quoted(name) + " (ID " + std::to_string(id) + "): its ID is taken by " + pathOf(file.name));
  }
  if (former != nullptr && former->id == id) {
    if (sameBytes(folder_ / name, bytes, size)) return "";
    throw Failure(COMPRESSION_NO_DICTIONARY, "dictionary " + quoted(name) + " (ID " + std::to_string(id) + "): its ID is the one it replaces");
  }
  const std::string kept = former != nullptr ? name + "-" + std::to_string(former->id) : "";
  const std::string promotedName = promoted != nullptr ? promoted->name : "";
  std::error_code error;
  if (!kept.empty() && std::filesystem::exists(folder_ / kept, error))
    throw Failure(COMPRESSION_NO_DICTIONARY, "dictionary " + quoted(name) + ": " + pathOf(kept) + " is there already");
  // Written whole beside the folder's files (unless it is one of them), then moved in: the former one to
  // its kept name first.
  std::filesystem::path whole = promoted != nullptr ? folder_ / promoted->name : std::filesystem::path();
  if (promoted == nullptr)
    if (std::string problem = writeStaged(folder_, name, bytes, size, whole); !problem.empty())
      throw Failure(COMPRESSION_BAD_CONFIGURATION, "dictionary file " + pathOf(name) + " " + problem);
  if (!kept.empty()) std::filesystem::rename(folder_ / name, folder_ / kept, error);
  if (!error) std::filesystem::rename(whole, folder_ / name, error);
  if (error) {
    std::error_code ignored;
    if (!kept.empty() && !std::filesystem::exists(folder_ / name, ignored)) std::filesystem::rename(folder_ / kept, folder_ / name, ignored);
    if (promoted == nullptr) std::filesystem::remove(whole, ignored);
    throw Failure(COMPRESSION_BAD_CONFIGURATION, "dictionary file " + pathOf(name) + " cannot be replaced (" + error.message() + ")");
  }
  // Moved files keep their size and time: what was known of these names is forgotten, so that they are
  // read again rather than taken for what they were.
  for (const std::string &moved : {name, kept, promotedName}) forget(moved);
  listNow(lock);
  return kept;
}

std::vector<DictionaryFile> DictionaryStore::survey() {
  std::unique_lock<std::mutex> lock(mutex_);
  nextReading_.store(0, std::memory_order_relaxed); // a listing reads the folder as it is now
  nextListing_ = Clock::time_point{};
  refresh(lock);
  if (!readable_) throwUnreadable();
  std::vector<DictionaryFile> files = files_;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].problem.empty()) continue;
    try {
      load(files_[i]);
    } catch (const Failure &failure) {
      // The reason without the file's name, which the listing shows beside it.
      const std::string prefix = "zstd: dictionary file " + pathOf(files[i].name) + ": ";
      const std::string reason = failure.what();
      files[i].problem = reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size())
                         : reason.rfind("zstd: ", 0) == 0 ? reason.substr(6)
                                                          : reason;
    }
  }
  return files;
}

DictionaryStore *dictionaryStore() { return dictionaryStore(std::getenv(kVariable)); }

DictionaryStore *dictionaryStore(const char *text) {
  if (text == nullptr) return nullptr;
  if (*text == 0)
    throw Failure(COMPRESSION_BAD_CONFIGURATION,
                  std::string(kVariable) + " is set but empty; it names no folder, so no dictionary can be used");
  // Each thread remembers the store of the value it last saw; stores live as long as the process.
  struct Remembered {
    std::string text;
    DictionaryStore *store = nullptr;
  };
  Remembered *remembered = kiv::threadObject<Remembered>();
  DictionaryStore *store = remembered != nullptr && remembered->text == text ? remembered->store : nullptr;
  if (store == nullptr) {
    static std::mutex registryMutex;
    static auto *registry = new std::map<std::string, std::unique_ptr<DictionaryStore>>();
    std::lock_guard<std::mutex> hold(registryMutex);
    std::unique_ptr<DictionaryStore> &slot = (*registry)[text];
    if (!slot) slot = std::make_unique<DictionaryStore>(std::filesystem::path(text));
    store = slot.get();
    if (remembered != nullptr) {
      remembered->text = text;
      remembered->store = store;
    }
  }
  store->check();
  return store;
}

} // namespace compression
