#pragma once
// What every fuzz target shares: a property that must hold for any input, checked; a broken one
// aborts the run with its text, so that libFuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}
