// A name as one word of a shell command, for the fixes the start findings name ("chmod o+r
// FILE", "mv OLD NEW"): a file name with blanks or quotes still reads as one argument.
#pragma once

#include <cstdint>

namespace brantis {

// The name as it is when nothing in it is special to the shell, else in single quotes (a
// quote of its own written '\''); cut to capacity, always terminated.
void quoteForCommand(const char16_t* name, char16_t* into, uint32_t capacity);

}  // namespace brantis
