// zstd: frames with content size and checksum (and the ID of their dictionary, when they have one);
// decoding streams frame after frame into the growing output, with the window limited so that a frame
// cannot demand more memory than the bound allows, each run of frames with the dictionary its ID names.
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_c_stableInBuffer
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "codec.hpp"
#include "dictionary_store.hpp"
#include "thread_object.hpp"

namespace compression {
namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

// One context of each kind per thread, reused from message to message with the parameters it was last
// given (0: none yet). A context that could not be made is tried again on the next call.
// The dictionary a context references is held with it, so that it outlives the reference.
struct Compressor {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx;
  int level = 0;
  bool configured = false;
  const ZSTD_CDict *referenced = nullptr;
  std::shared_ptr<Dictionary> held;
  std::string heldName;
  const DictionaryStore *heldStore = nullptr;
  uint64_t heldReading = 0;
};
struct Decompressor {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
  int windowLog = 0;
  const ZSTD_DDict *referenced = nullptr;
  std::shared_ptr<Dictionary> held;
  const DictionaryStore *heldStore = nullptr;
  uint64_t heldReading = 0;
};

Compressor &threadCompressor() {
  Compressor *context = kiv::threadObject<Compressor>();
  if (context == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "zstd: out of memory for a compression context");
  Compressor &c = *context;
  if (!c.cctx) {
    c.cctx.reset(ZSTD_createCCtx());
    c.configured = false;
    c.referenced = nullptr;
  }
  if (!c.cctx) throw Failure(COMPRESSION_NO_MEMORY, "zstd: out of memory for a compression context");
  return c;
}
Decompressor &threadDecompressor() {
  Decompressor *context = kiv::threadObject<Decompressor>();
  if (context == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "zstd: out of memory for a decompression context");
  Decompressor &d = *context;
  if (!d.dctx) {
    d.dctx.reset(ZSTD_createDCtx());
    d.windowLog = 0;
    d.referenced = nullptr;
  }
  if (!d.dctx) throw Failure(COMPRESSION_NO_MEMORY, "zstd: out of memory for a decompression context");
  return d;
}

void check(size_t code, const char *what) {
  if (ZSTD_isError(code)) {
    const bool memory = ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation;
    throw Failure(memory ? COMPRESSION_NO_MEMORY : COMPRESSION_CODEC_ERROR,
                  std::string("zstd: ") + what + ": " + ZSTD_getErrorName(code));
  }
}

// The smallest window (from 2^10 to 2^27) that covers `bound` bytes.
int windowLogFor(size_t bound) {
  const int log = bound > 1 ? static_cast<int>(std::bit_width(bound - 1)) : 0;
  return std::clamp(log, 10, 27);
}

DictionaryStore &storeFor(const std::string &what) {
  DictionaryStore *store = dictionaryStore();
  if (store == nullptr)
    throw Failure(COMPRESSION_NO_DICTIONARY, "zstd: " + what + ", but no dictionary folder is set (COMPRESSION_DICTIONARIES)");
  return *store;
}

// The digested dictionary of the special string for this level: the thread's own while the folder has
// not changed since it took it, so a small message pays no look-up.
const ZSTD_CDict *dictionaryFor(Compressor &compressor, const Choice &choice) {
  if (choice.dictionary.empty()) return nullptr;
  DictionaryStore &store = storeFor("the special string names dictionary \"" + choice.dictionary + "\"");
  if (compressor.held && compressor.heldName == choice.dictionary && compressor.heldStore == &store &&
      compressor.heldReading == store.reading())
    return compressor.held->forLevel(choice.level);
  const uint64_t reading = store.reading();
  std::shared_ptr<Dictionary> dictionary = store.byName(choice.dictionary);
  const ZSTD_CDict *cdict = dictionary->forLevel(choice.level);
  // The context lets go of the dictionary it references before that one may go.
  if (compressor.referenced != nullptr) {
    check(ZSTD_CCtx_refCDict(compressor.cctx.get(), nullptr), "dictionary");
    compressor.referenced = nullptr;
  }
  compressor.held = std::move(dictionary);
  compressor.heldName = choice.dictionary;
  compressor.heldStore = &store;
  compressor.heldReading = reading;
  return cdict;
}

// The content size the first frame's header declares when that frame names no dictionary; nothing for any
// other frame. Read from the header's few bytes here: the library's reader fills a whole structure, a
// tenth of a small message's decoding. Only a hint for the one-call way: the decoder checks the frame.
std::optional<size_t> plainFrameSize(const unsigned char *in, size_t size) {
  if (size < 6 || in[0] != 0x28 || in[1] != 0xB5 || in[2] != 0x2F || in[3] != 0xFD) return std::nullopt;
  const unsigned descriptor = in[4];
  const bool singleSegment = (descriptor & 0x20) != 0;
  if ((descriptor & 0x03) != 0 || (descriptor & 0x08) != 0) return std::nullopt; // a dictionary ID; reserved bit
  const unsigned sizeFlag = descriptor >> 6;
  const size_t sizeBytes = sizeFlag == 0 ? (singleSegment ? 1 : 0) : size_t{1} << sizeFlag;
  const size_t at = singleSegment ? 5 : 6; // past the window descriptor, when there is one
  if (sizeBytes == 0 || size < at + sizeBytes) return std::nullopt;
  uint64_t declared = 0;
  for (size_t i = 0; i < sizeBytes; ++i) declared |= uint64_t{in[at + i]} << (8 * i);
  if (sizeBytes == 2) declared += 256; // the two-byte field counts from 256
  if (declared > SIZE_MAX) return std::nullopt;
  return static_cast<size_t>(declared);
}

// Decodes frames that all want the dictionary the context references now (or none).
void decodeFrames(ZSTD_DCtx *dctx, const unsigned char *in, size_t size, Output &out);

// Where the run of frames from `start` that name the same dictionary ID ends. A frame whose size cannot
// be found ends the input: decoding it tells what is wrong.
size_t runEnd(const unsigned char *in, size_t size, size_t start, unsigned id) {
  size_t at = start;
  while (at < size) {
    const size_t frame = ZSTD_findFrameCompressedSize(in + at, size - at);
    if (ZSTD_isError(frame) || frame == 0) return size;
    at += frame;
    if (at < size && ZSTD_getDictID_fromFrame(in + at, size - at) != id) return at;
  }
  return size;
}

// Makes the context decode with dictionary `id` (0: none).
void useDictionary(Decompressor &decompressor, unsigned id) {
  ZSTD_DCtx *dctx = decompressor.dctx.get();
  const ZSTD_DDict *ddict = nullptr;
  if (id != 0) {
    DictionaryStore &store = storeFor("the data needs dictionary ID " + std::to_string(id));
    const uint64_t reading = store.reading();
    if (!decompressor.held || decompressor.held->id() != id || decompressor.heldStore != &store ||
        decompressor.heldReading != reading) {
      std::shared_ptr<Dictionary> dictionary = store.byId(id);
      if (decompressor.referenced != nullptr) { // let go before the one referenced may go
        check(ZSTD_DCtx_refDDict(dctx, nullptr), "dictionary");
        decompressor.referenced = nullptr;
      }
      decompressor.held = std::move(dictionary);
      decompressor.heldStore = &store;
      decompressor.heldReading = reading;
    }
    ddict = decompressor.held->forDecoding();
  }
  if (ddict == decompressor.referenced) return;
  decompressor.referenced = nullptr;
  check(ZSTD_DCtx_refDDict(dctx, ddict), "dictionary");
  decompressor.referenced = ddict;
}

} // namespace

void compressZstd(const unsigned char *in, size_t size, const Choice &choice, Output &out) {
  Compressor &compressor = threadCompressor();
  ZSTD_CCtx *cctx = compressor.cctx.get();
  const int level = choice.level;
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only); // a frame an earlier call left unfinished goes
  const ZSTD_CDict *cdict = dictionaryFor(compressor, choice);
  // Parameters are set again only when the level changes: most messages reuse the last ones.
  if (!compressor.configured || compressor.level != level) {
    compressor.configured = false;
    compressor.referenced = nullptr; // parameters and dictionary go together
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "level");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "checksum");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1), "content size");
    // The input stays where it is for the whole frame: zstd reads it in place instead of copying it.
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1), "stable input");
    compressor.level = level;
    compressor.configured = true;
  }
  if (cdict != compressor.referenced) {
    compressor.referenced = nullptr;
    check(ZSTD_CCtx_refCDict(cctx, cdict), "dictionary");
    compressor.referenced = cdict;
  }
  check(ZSTD_CCtx_setPledgedSrcSize(cctx, size), "content size");
  // Straight into the caller's block, which is grown only when the frame does not fit it: no worst-case
  // block per call. What does not fit a block's worst case zstd stages in the context's own buffer.
  ZSTD_inBuffer input{in, size, 0};
  for (size_t remaining = 1; remaining != 0;) {
    out.ensureRoom(scaled(size / 2, 1, 4096));
    ZSTD_outBuffer output{out.end(), out.room(), 0};
    remaining = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end); // a frame cut short is reset by the next call
    check(remaining, "compression failed");
    out.advance(output.pos);
  }
}

void decompressZstd(const unsigned char *in, size_t size, Output &out) {
  Decompressor &decompressor = threadDecompressor();
  ZSTD_DCtx *dctx = decompressor.dctx.get();
  const int windowLog = windowLogFor(out.bound());
  if (windowLog != decompressor.windowLog) {
    decompressor.windowLog = 0;
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLog), "window limit");
    decompressor.windowLog = windowLog;
  }
  // The common case first: one frame (or frames) without a dictionary and with its size, which fits the
  // caller's block, decoded in one call straight into it (zstd checks the declared size as it goes). More
  // output than declared, or a later frame that wants a dictionary, falls through to the general way.
  if (const std::optional<size_t> declared = plainFrameSize(in, size); declared && *declared <= out.room()) {
    useDictionary(decompressor, 0);
    const size_t written = ZSTD_decompressDCtx(dctx, out.end(), out.room(), in, size);
    if (!ZSTD_isError(written)) return out.advance(written);
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  }
  for (size_t start = 0; start < size;) {
    const unsigned id = ZSTD_getDictID_fromFrame(in + start, size - start);
    const size_t end = runEnd(in, size, start, id);
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    useDictionary(decompressor, id);
    decodeFrames(dctx, in + start, end - start, out);
    start = end;
  }
}

namespace {

void decodeFrames(ZSTD_DCtx *dctx, const unsigned char *in, size_t size, Output &out) {
  auto throwDecodingError = [&](size_t code) {
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
      throw Failure(COMPRESSION_TOO_LARGE, "zstd: the frame's window is larger than " + out.boundText() + " allows");
    case ZSTD_error_memory_allocation: throw Failure(COMPRESSION_NO_MEMORY, "zstd: out of memory");
    default: throw Failure(COMPRESSION_BAD_INPUT, std::string("zstd: corrupt input: ") + ZSTD_getErrorName(code));
    }
  };
  // The declared size is a hint only: never more than 32 times the input at first (log text compresses
  // 10 to 20 times), so a small input that claims a huge result allocates little.
  const unsigned long long declared = ZSTD_getFrameContentSize(in, size);
  const bool known = declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN;
  const size_t declaredSize = known ? static_cast<size_t>(std::min<unsigned long long>(declared, out.bound())) : 0;
  if (known) {
    const size_t hint = std::min(declaredSize, scaled(size, 32, 65536));
    out.reserve(hint == declared ? hint + 1 : hint);
    // Where the whole declared result fits the room, one call decodes every frame straight into it. A
    // result that does not fit there (more frames, a size that lied) is decoded again as a stream.
    if (hint == declared && out.room() > declared) {
      const size_t written = ZSTD_decompressDCtx(dctx, out.end(), out.room(), in, size);
      if (!ZSTD_isError(written)) {
        out.advance(written);
        return;
      }
      if (ZSTD_getErrorCode(written) != ZSTD_error_dstSize_tooSmall) throwDecodingError(written);
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    }
  }
  ZSTD_inBuffer input{in, size, 0};
  size_t pending = 1; // non-zero while a frame is unfinished
  while (input.pos < input.size || pending != 0) {
    // Past the first reservation the declared size is trusted only as far as real output has come:
    // growth at most doubles what was produced, and stops one byte past the declared size.
    size_t step = scaled(size, 2);
    if (known && out.used() < declaredSize) step = std::min(declaredSize + 1 - out.used(), std::max(out.used(), step));
    out.ensureRoom(step);
    ZSTD_outBuffer output{out.end(), out.room(), 0};
    const size_t before = input.pos;
    pending = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(pending)) throwDecodingError(pending);
    out.advance(output.pos);
    if (input.pos == input.size && pending != 0 && output.pos == 0 && input.pos == before)
      throw Failure(COMPRESSION_BAD_INPUT, "zstd: truncated input");
  }
}

} // namespace

} // namespace compression
