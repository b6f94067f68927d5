#include "dictionaries/trainer.hpp"

#define ZDICT_STATIC_LINKING_ONLY // ZDICT_finalizeDictionary's parameters: the ID
#include <zdict.h>
#include <zstd.h>

#include <memory>
#include <new>

#include "running/report.hpp"

namespace flowhost {

std::string trainOn(const SampleSet &samples, size_t size, unsigned id, bool quick) {
  std::string dictionary(size, '\0');
  // What ZDICT_trainFromBuffer does (a short search with d = 8), or one pass with its usual outcome.
  ZDICT_fastCover_params_t parameters{};
  parameters.d = 8;
  parameters.steps = 4;
  parameters.zParams.dictID = id;
  parameters.zParams.compressionLevel = 3;
  if (quick) {
    parameters.k = 200;
    parameters.f = 18;
  }
  const auto count = static_cast<unsigned>(samples.sizes.size());
  const size_t written =
      quick ? ZDICT_trainFromBuffer_fastCover(dictionary.data(), dictionary.size(), samples.bytes.data(), samples.sizes.data(), count, parameters)
            : ZDICT_optimizeTrainFromBuffer_fastCover(dictionary.data(), dictionary.size(), samples.bytes.data(), samples.sizes.data(), count,
                                                      &parameters);
  if (ZDICT_isError(written))
    throw UsageError(std::string("the trainer could not make a dictionary (") + ZDICT_getErrorName(written) + ") from " +
                          std::to_string(samples.sizes.size()) + " samples of " + humanBytes(static_cast<long long>(samples.bytes.size())) +
                          ": it wants many samples (hundreds or more), together much larger than the dictionary");
  dictionary.resize(written);
  return dictionary;
}

struct Measurer::Contexts {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cctx{ZSTD_createCCtx(), ZSTD_freeCCtx};
  std::unique_ptr<ZSTD_CDict, size_t (*)(ZSTD_CDict *)> cdict{nullptr, ZSTD_freeCDict};
  std::string digested; // the dictionary cdict was made from
};

Measurer::Measurer(int level) : level_(level), contexts_(std::make_unique<Contexts>()) {
  if (!contexts_->cctx) throw std::bad_alloc();
}

Measurer::~Measurer() = default;

MeasuredSizes Measurer::operator()(const SampleSet &samples, std::string_view dictionary, bool plainToo) {
  Contexts &c = *contexts_;
  if (!c.cdict || c.digested != dictionary) {
    c.cdict.reset(ZSTD_createCDict(dictionary.data(), dictionary.size(), level_));
    c.digested.clear();
    if (!c.cdict) throw UsageError("zstd cannot load the dictionary");
    c.digested = dictionary;
  }
  MeasuredSizes sizes;
  std::string out;
  size_t offset = 0;
  for (const size_t size : samples.sizes) {
    const char *sample = samples.bytes.data() + offset;
    offset += size;
    out.resize(ZSTD_compressBound(size));
    const size_t plain = plainToo ? ZSTD_compressCCtx(c.cctx.get(), out.data(), out.size(), sample, size, level_) : 0;
    const size_t with = ZSTD_compress_usingCDict(c.cctx.get(), out.data(), out.size(), sample, size, c.cdict.get());
    if (ZSTD_isError(plain) || ZSTD_isError(with)) throw UsageError("zstd failed on a held-back sample");
    sizes.original += size;
    sizes.plain += plain;
    sizes.withDictionary += with;
  }
  return sizes;
}

} // namespace flowhost
