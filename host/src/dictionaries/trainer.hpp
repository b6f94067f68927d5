// libzstd's dictionary trainer over a set of samples, and the measure of a dictionary on samples it has
// not seen, compressed one by one as messages are: what `dict train` and a run's retraining share.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace flowhost {

// What the dictionary commands refuse: exit status 2.
struct DictionaryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Samples end to end in one block, as the trainer takes them.
struct SampleSet {
  std::string bytes;
  std::vector<size_t> sizes;
  void add(std::string_view sample) {
    if (sample.empty()) return; // an empty message teaches nothing
    bytes.append(sample);
    sizes.push_back(sample.size());
  }
};

// A dictionary of at most `size` bytes (with ID `id`; 0: the trainer's own choice). `quick`: one pass with
// set parameters rather than a search for the best (several times faster, a little larger frames). Throws
// DictionaryError when the samples do not make one.
std::string trainOn(const SampleSet &samples, size_t size, unsigned id = 0, bool quick = false);

struct MeasuredSizes {
  size_t original = 0, plain = 0, withDictionary = 0;
};
// The samples compressed one by one at `level`, without and with the dictionary (a dictionary that zstd
// cannot load throws DictionaryError).
MeasuredSizes measureOn(const SampleSet &samples, std::string_view dictionary, int level);

} // namespace flowhost
