// The receiver's test settings that damage TARGET on purpose (a block changed just before its
// check, or after it passed): one byte inverted in place, through the caller's descriptor, as
// a change that no check of the written bytes sees.
#pragma once

#include <cstdint>

namespace brantis {

// Inverts every bit of the byte at `position`. 0, or the error of the read or the write (EIO
// when there is no byte there).
int flipByte(int descriptor, uint64_t position);

}  // namespace brantis
