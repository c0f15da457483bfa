// What every fuzz target asserts with: a property that does not hold stops the run at once,
// in every build type, so the fuzzer keeps the input that broke it.
#pragma once

namespace brantis {

inline void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace brantis
