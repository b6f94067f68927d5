#include "dictionaries/training.hpp"

#include <zdict.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "compression.h"
#include "dictionaries/ledger.hpp"
#include "dictionaries/trainer.hpp"
#include "mapping/file_status.hpp"
#include "running/report.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

// The trainer learns from the start of a sample; more of one only costs memory. The whole set is bounded
// so that a folder of anything cannot exhaust memory.
constexpr size_t kMostOfASample = 128 << 10;
constexpr size_t kMostSampleBytes = size_t{256} << 20;
// Every tenth sample is held back to measure the dictionary on messages it has not seen.
constexpr size_t kHeldBackEvery = 10;
constexpr int kMeasuringLevel = 3;

struct Samples {
  std::string bytes;
  std::vector<size_t> sizes;
  size_t cut = 0;     // samples longer than kMostOfASample, of which the start was taken
  bool full = false;  // stopped at kMostSampleBytes
};

void add(Samples &samples, const fs::path &file) {
  if (samples.full) return;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("cannot read sample " + file.string());
  const size_t room = std::min(kMostOfASample, kMostSampleBytes - samples.bytes.size());
  const size_t start = samples.bytes.size();
  samples.bytes.resize(start + room + 1);
  in.read(samples.bytes.data() + start, static_cast<std::streamsize>(room + 1));
  if (in.bad()) throw UsageError("cannot read sample " + file.string());
  size_t got = static_cast<size_t>(in.gcount());
  if (got > room) {
    got = room;
    if (room == kMostOfASample) ++samples.cut;
    else samples.full = true;
  }
  samples.bytes.resize(start + got);
  if (got > 0) samples.sizes.push_back(got); // an empty file teaches nothing
  if (samples.bytes.size() >= kMostSampleBytes) samples.full = true;
}

Samples gather(const std::vector<std::string> &paths) {
  std::vector<fs::path> files;
  for (const std::string &given : paths) {
    std::error_code error;
    const fs::path path(given);
    if (fs::is_directory(path, error)) {
      for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end; !error && it != end;
           it.increment(error))
        if (it->is_regular_file(error)) files.push_back(it->path());
      if (error) throw UsageError("cannot read the folder " + given + ": " + error.message());
    } else if (fs::is_regular_file(path, error)) {
      files.push_back(path);
    } else {
      throw UsageError("no sample file or folder " + given);
    }
  }
  std::sort(files.begin(), files.end()); // the same samples give the same dictionary
  Samples samples;
  for (const fs::path &file : files) add(samples, file);
  return samples;
}

// Written beside the target under a name no one can guess, made here (never through a link), and put in
// place whole; an existing file is kept unless forced, since frames written with it need it to come back.
void writeWhole(const fs::path &target, const std::string &bytes, bool force) {
  std::random_device random;
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.partial", random(), random());
    std::string hidden = "."; // appended, not "." + a temporary: GCC 12 warns falsely (-Wrestrict) at -O3
    hidden += target.filename().string();
    hidden += suffix;
    temporary = target.parent_path() / hidden;
    fd = files::createExclusive(temporary);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw UsageError("cannot write beside " + target.string() + ": " + std::strerror(errno));
  bool written = true;
  for (size_t done = 0; written && done < bytes.size();) {
    const auto n = ::write(fd, bytes.data() + done, static_cast<unsigned>(std::min<size_t>(bytes.size() - done, size_t{1} << 30)));
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  written = ::close(fd) == 0 && written;
  if (!written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw UsageError("cannot write " + temporary.string());
  }
  std::error_code error;
  if (force) fs::rename(temporary, target, error);
  else fs::create_hard_link(temporary, target, error); // never replaces
  std::error_code ignored;
  if (!force || error) fs::remove(temporary, ignored);
  if (error) throw UsageError("cannot put the dictionary in place as " + target.string() + ": " + error.message());
}

std::string ratio(size_t original, size_t compressed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", compressed > 0 ? static_cast<double>(original) / static_cast<double>(compressed) : 0.0);
  return text;
}

} // namespace

int trainDictionary(const TrainingOptions &options) {
  const fs::path target(options.output);
  std::error_code error;
  const fs::file_status existing = fs::symlink_status(target, error);
  if (!options.force && fs::exists(existing))
    throw UsageError(options.output + " exists, and frames written with it need it to come back: name another file, or "
                     "replace it with --force");
  // --force replaces a dictionary file, never a device, a FIFO, a folder or a link (run as root, a copy of
  // /dev/null would otherwise become a regular file).
  if (fs::exists(existing) && !fs::is_regular_file(existing))
    throw UsageError(options.output + " is not a regular file: --force replaces regular files only");
  if (options.size < 256 || options.size > (32u << 20)) throw UsageError("--size must be from 256 bytes to 32 MiB");

  Samples samples = gather(options.samples);
  SampleSet training, held;
  const bool holdBack = samples.sizes.size() >= 2 * kHeldBackEvery;
  for (size_t i = 0, offset = 0; i < samples.sizes.size(); offset += samples.sizes[i], ++i) {
    const std::string_view sample(samples.bytes.data() + offset, samples.sizes[i]);
    if (holdBack && i % kHeldBackEvery == kHeldBackEvery - 1) held.add(sample);
    else training.add(sample);
  }
  const std::string dictionary = trainOn(training, options.size);
  writeWhole(target, dictionary, options.force);
  if (const char *folder = compressionDictionaryFolder()) { // a note for dict list, in the folder the runs use
    std::error_code ignored;
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (fs::equivalent(parent, folder, ignored))
      noteOrigin(folder, target.filename().string(), "dict train, " + std::to_string(training.sizes.size()) + " samples");
  }

  std::printf("%s: dictionary ID %u, %s, trained on %zu samples (%s)\n", options.output.c_str(),
              ZDICT_getDictID(dictionary.data(), dictionary.size()), humanBytes(static_cast<long long>(dictionary.size())).c_str(),
              training.sizes.size(), humanBytes(static_cast<long long>(training.bytes.size())).c_str());
  if (samples.cut > 0) std::printf("  %zu samples longer than %s: their start was used\n", samples.cut, humanBytes(kMostOfASample).c_str());
  if (samples.full) std::printf("  stopped reading samples at %s\n", humanBytes(static_cast<long long>(kMostSampleBytes)).c_str());
  if (held.sizes.empty()) {
    std::printf("  too few samples to hold any back for measuring (%zu)\n", samples.sizes.size());
  } else {
    const MeasuredSizes sizes = Measurer(kMeasuringLevel)(held, dictionary);
    std::printf("  on %zu held-back samples, one by one at zstd:%d: %s without it, %s with it\n", held.sizes.size(), kMeasuringLevel,
                ratio(sizes.original, sizes.plain).c_str(), ratio(sizes.original, sizes.withDictionary).c_str());
  }
  return 0;
}

} // namespace flowhost
