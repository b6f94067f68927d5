#include "mapping/nearest_word.hpp"

#include <algorithm>
#include <cctype>

namespace flowhost {
namespace {

// Edits from a to b, a swap of neighbours counting as one (optimal string alignment).
size_t edits(const std::string &a, const std::string &b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const size_t change = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1])) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

} // namespace

std::string nearestWord(const std::string &word, const std::vector<std::string> &known) {
  if (word.empty() || word.size() > 256) return "";
  std::string best;
  size_t bestEdits = std::max<size_t>(1, (word.size() + 1) / 3) + 1; // nearer than this, or nothing
  for (const std::string &candidate : known) {
    if (candidate.size() > 256) continue;
    const size_t e = edits(word, candidate);
    if (e < bestEdits) {
      bestEdits = e;
      best = candidate;
    }
  }
  return best;
}

std::string didYouMean(const std::string &word, const std::vector<std::string> &known) {
  const std::string nearest = nearestWord(word, known);
  return nearest.empty() ? "" : " (did you mean \"" + nearest + "\"?)";
}

} // namespace flowhost
