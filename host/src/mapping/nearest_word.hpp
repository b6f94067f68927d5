// "Did you mean": the known word nearest to one that is not known, as the tools people know suggest it.
#pragma once

#include <string>
#include <vector>

namespace flowhost {

// The word of `known` nearest to `word` by edits (a letter added, dropped, changed, or two swapped),
// case aside, when it is near enough to be what was meant (about a third of its letters at most); "".
std::string nearestWord(const std::string &word, const std::vector<std::string> &known);

// " (did you mean \"X\"?)" for the nearest known word, or "".
std::string didYouMean(const std::string &word, const std::vector<std::string> &known);

} // namespace flowhost
