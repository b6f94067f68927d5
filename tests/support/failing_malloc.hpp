// Makes the n-th heap allocation made by chosen libraries fail. The test binary defines malloc, calloc
// and realloc itself; allocations are counted only when their caller's code lies in a watched library.
#pragma once

#include <initializer_list>
#include <string>

namespace failing_malloc {

// Watches the libraries whose file names contain one of these parts (loaded ones, found now).
void watch(std::initializer_list<const char *> nameParts);
// Fails the n-th counted allocation from now on (n >= 1); 0 turns failing off.
void failNth(long n);
// Whether the armed failure has happened.
bool fired();
// Allocations counted since the last failNth.
long counted();
bool available();

} // namespace failing_malloc
