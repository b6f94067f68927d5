// The least one message's flow can cost when it holds the message whole and makes only the copies the
// nodes and the broker must make: the input file mapped, the node's copy of it, the codec's output block,
// the broker's copy of that output, the copy written to the output file. The codec library is called
// directly, each block comes from plain malloc with huge pages advised (as the host advises its own large
// blocks), and nothing else runs. scripts/bench-large.sh measures
// flowhost against this beside the standard tools, to tell what flowhost adds from what those copies
// cost on the machine.
//   prescribed_copies pack zstd:3|lz4:1|gzip:6 INPUT OUTPUT
//   prescribed_copies depack zstd:3|lz4:1|gzip:6 INPUT OUTPUT     (INPUT as the pack way wrote it)
#include <fcntl.h>
#include <lz4frame.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "prescribed_copies: %s\n", what.c_str());
  std::exit(1);
}

struct Block {
  unsigned char *data;
  size_t size;
};

Block fresh(size_t size) {
  auto *data = static_cast<unsigned char *>(std::malloc(size ? size : 1));
  if (!data)
    fail("no memory for " + std::to_string(size) + " bytes");
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (start < end)
    madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
  return {data, size};
}

Block copyOf(const unsigned char *data, size_t size) {
  Block block = fresh(size);
  std::memcpy(block.data, data, size);
  return block;
}

Block mapped(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0)
    fail(std::string("cannot read ") + path);
  size_t size = static_cast<size_t>(status.st_size);
  void *data = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  close(fd);
  if (data == MAP_FAILED)
    fail(std::string("cannot map ") + path);
  return {static_cast<unsigned char *>(data), size};
}

void write(const char *path, const Block &block) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    fail(std::string("cannot write ") + path);
  for (size_t done = 0; done < block.size;) {
    ssize_t n = ::write(fd, block.data + done, std::min<size_t>(block.size - done, size_t{8} << 20));
    if (n <= 0)
      fail(std::string("cannot write ") + path);
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0)
    fail(std::string("cannot write ") + path);
}

Block pack(const std::string &codec, const Block &in) {
  if (codec == "zstd:3") {
    Block out = fresh(ZSTD_compressBound(in.size));
    size_t n = ZSTD_compress(out.data, out.size, in.data, in.size, 3);
    if (ZSTD_isError(n))
      fail(ZSTD_getErrorName(n));
    out.size = n;
    return out;
  }
  if (codec == "lz4:1") {
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.contentSize = in.size;
    preferences.compressionLevel = 1;
    Block out = fresh(LZ4F_compressFrameBound(in.size, &preferences));
    size_t n = LZ4F_compressFrame(out.data, out.size, in.data, in.size, &preferences);
    if (LZ4F_isError(n))
      fail(LZ4F_getErrorName(n));
    out.size = n;
    return out;
  }
  if (codec == "gzip:6") {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      fail("deflateInit2");
    Block out = fresh(deflateBound(&stream, in.size));
    stream.next_in = in.data;
    stream.avail_in = static_cast<uInt>(in.size); // the benchmark's inputs stay below 4 GiB
    stream.next_out = out.data;
    stream.avail_out = static_cast<uInt>(out.size);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
      fail("deflate");
    out.size = stream.total_out;
    deflateEnd(&stream);
    return out;
  }
  fail("unknown codec " + codec);
}

Block depack(const std::string &codec, const Block &in) {
  if (codec == "zstd:3") {
    unsigned long long size = ZSTD_getFrameContentSize(in.data, in.size);
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
      fail("no content size in the zstd frame");
    Block out = fresh(size);
    size_t n = ZSTD_decompress(out.data, out.size, in.data, in.size);
    if (ZSTD_isError(n))
      fail(ZSTD_getErrorName(n));
    return out;
  }
  if (codec == "lz4:1") {
    LZ4F_dctx *context = nullptr;
    LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
    LZ4F_frameInfo_t info{};
    size_t consumed = in.size;
    if (LZ4F_isError(LZ4F_getFrameInfo(context, &info, in.data, &consumed)) || info.contentSize == 0)
      fail("no content size in the lz4 frame");
    Block out = fresh(info.contentSize);
    size_t produced = out.size, rest = in.size - consumed;
    size_t hint = LZ4F_decompress(context, out.data, &produced, in.data + consumed, &rest, nullptr);
    if (LZ4F_isError(hint) || produced != out.size)
      fail("lz4 frame");
    LZ4F_freeDecompressionContext(context);
    return out;
  }
  if (codec == "gzip:6") {
    if (in.size < 18)
      fail("not a gzip stream");
    uint32_t size;
    std::memcpy(&size, in.data + in.size - 4, 4); // ISIZE, little-endian: the benchmark's inputs stay below 4 GiB
    Block out = fresh(size);
    z_stream stream{};
    inflateInit2(&stream, 31);
    stream.next_in = in.data;
    stream.avail_in = static_cast<uInt>(in.size);
    stream.next_out = out.data;
    stream.avail_out = static_cast<uInt>(out.size);
    if (inflate(&stream, Z_FINISH) != Z_STREAM_END)
      fail("inflate");
    inflateEnd(&stream);
    return out;
  }
  fail("unknown codec " + codec);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5 || (std::strcmp(argv[1], "pack") != 0 && std::strcmp(argv[1], "depack") != 0))
    fail("usage: prescribed_copies pack|depack zstd:3|lz4:1|gzip:6 INPUT OUTPUT");
  Block input = mapped(argv[3]);
  Block nodeCopy = copyOf(input.data, input.size);
  Block output = std::strcmp(argv[1], "pack") == 0 ? pack(argv[2], nodeCopy) : depack(argv[2], nodeCopy);
  Block brokerCopy = copyOf(output.data, output.size);
  std::free(output.data);
  std::free(nodeCopy.data);
  write(argv[4], brokerCopy);
  std::free(brokerCopy.data);
  return 0;
}
