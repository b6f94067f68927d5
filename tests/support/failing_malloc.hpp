// Makes the n-th heap allocation made by chosen libraries fail, and keeps account of the blocks they
// still hold. The test binary defines malloc, calloc, realloc and free itself; allocations are counted
// only when their caller's code lies in a watched library.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace failing_malloc {

// Watches the libraries whose file names contain one of these parts (loaded ones, found now).
void watch(std::initializer_list<const char *> nameParts);
// Fails the n-th counted allocation from now on (n >= 1); 0 turns failing off. Either way the account
// of held blocks starts empty.
void failNth(long n);
// Blocks allocated by watched libraries since the last failNth and not yet freed (by anyone).
long outstanding();
// Whether frees are seen (not under AddressSanitizer, whose own free cannot be wrapped; its leak check
// covers those builds).
bool accounting();
// Whether the armed failure has happened.
bool fired();
// Allocations counted since the last failNth.
long counted();
// Starts counting without failing anything (as failNth with an n never reached).
void record();
// The sizes asked for by the counted allocations since the last failNth or record, in order (the first
// kMaxSizes of them); a realloc's is its new size.
constexpr size_t kMaxSizes = 256;
std::vector<size_t> sizes();
// The size of the heap block at an address that a watched library allocated or reallocated and has not
// freed, or 0 when there is none.
size_t sizeOf(const void *block);
bool available();

} // namespace failing_malloc
