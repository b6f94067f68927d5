#include "dictionaries/training.hpp"

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cli/commands.hpp"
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

struct Sizes {
  size_t plain = 0, withDictionary = 0, original = 0;
};

Sizes measure(const Samples &samples, const std::vector<size_t> &held, const std::string &dictionary) {
  Sizes sizes;
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::unique_ptr<ZSTD_CDict, size_t (*)(ZSTD_CDict *)> cdict(
      ZSTD_createCDict(dictionary.data(), dictionary.size(), kMeasuringLevel), ZSTD_freeCDict);
  if (!cctx || !cdict) throw std::bad_alloc();
  std::vector<size_t> offsets(samples.sizes.size() + 1, 0);
  for (size_t i = 0; i < samples.sizes.size(); ++i) offsets[i + 1] = offsets[i] + samples.sizes[i];
  std::string out;
  for (size_t i : held) {
    const char *sample = samples.bytes.data() + offsets[i];
    out.resize(ZSTD_compressBound(samples.sizes[i]));
    const size_t plain = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), sample, samples.sizes[i], kMeasuringLevel);
    const size_t with = ZSTD_compress_usingCDict(cctx.get(), out.data(), out.size(), sample, samples.sizes[i], cdict.get());
    if (ZSTD_isError(plain) || ZSTD_isError(with)) throw std::runtime_error("zstd failed on a held-back sample");
    sizes.plain += plain;
    sizes.withDictionary += with;
    sizes.original += samples.sizes[i];
  }
  return sizes;
}

// Written beside the target and put in place whole; an existing file is kept unless forced, since frames
// written with it need it to come back.
void writeWhole(const fs::path &target, const std::string &bytes, bool force) {
  std::string hidden = "."; // appended, not "." + a temporary: GCC 12 warns falsely (-Wrestrict) at -O3
  hidden += target.filename().string();
  hidden += ".partial";
  const fs::path temporary = target.parent_path() / hidden;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw UsageError("cannot write " + temporary.string());
    }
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
  std::vector<size_t> training, held;
  std::string trainingBytes;
  std::vector<size_t> trainingSizes;
  const bool holdBack = samples.sizes.size() >= 2 * kHeldBackEvery;
  for (size_t i = 0, offset = 0; i < samples.sizes.size(); offset += samples.sizes[i], ++i) {
    if (holdBack && i % kHeldBackEvery == kHeldBackEvery - 1) {
      held.push_back(i);
    } else {
      trainingBytes.append(samples.bytes, offset, samples.sizes[i]);
      trainingSizes.push_back(samples.sizes[i]);
    }
  }
  std::string dictionary(options.size, '\0');
  const size_t written = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), trainingBytes.data(), trainingSizes.data(),
                                               static_cast<unsigned>(trainingSizes.size()));
  if (ZDICT_isError(written))
    throw UsageError(std::string("the trainer could not make a dictionary (") + ZDICT_getErrorName(written) + ") from " +
                     std::to_string(trainingSizes.size()) + " samples of " + humanBytes(static_cast<long long>(trainingBytes.size())) +
                     ": it wants many samples (hundreds or more), together much larger than the dictionary");
  dictionary.resize(written);
  writeWhole(target, dictionary, options.force);

  std::printf("%s: dictionary ID %u, %s, trained on %zu samples (%s)\n", options.output.c_str(),
              ZDICT_getDictID(dictionary.data(), dictionary.size()), humanBytes(static_cast<long long>(dictionary.size())).c_str(),
              trainingSizes.size(), humanBytes(static_cast<long long>(trainingBytes.size())).c_str());
  if (samples.cut > 0) std::printf("  %zu samples longer than %s: their start was used\n", samples.cut, humanBytes(kMostOfASample).c_str());
  if (samples.full) std::printf("  stopped reading samples at %s\n", humanBytes(static_cast<long long>(kMostSampleBytes)).c_str());
  if (held.empty()) {
    std::printf("  too few samples to hold any back for measuring (%zu)\n", samples.sizes.size());
  } else {
    const Sizes sizes = measure(samples, held, dictionary);
    std::printf("  on %zu held-back samples, one by one at zstd:%d: %s without it, %s with it\n", held.size(), kMeasuringLevel,
                ratio(sizes.original, sizes.plain).c_str(), ratio(sizes.original, sizes.withDictionary).c_str());
  }
  return 0;
}

} // namespace flowhost
