// Cutting the process command line into arguments: a tokenizer over one UTF-16 text with its
// rules for quotes, signs and switch clusters, the argument vector built from it, and the
// rebuilding of such a text from the words the shell has already split.
#pragma once

#include <cstdint>

namespace brantis {

constexpr uint32_t MaxArguments = 50;
// The vector has one slot more than it can hold arguments: the slot after the last is null.
constexpr uint32_t ArgumentSlots = MaxArguments + 1;

using ArgumentVector = char16_t**;

// Points the process-wide tokenizer at text (not copied: the caller keeps it alive) and
// starts from its beginning. Only the start-up thread uses the tokenizer.
void beginCommandLine(const char16_t* text);

// Copies the next token into token (at most capacity-1 characters and a terminator; the rest
// is consumed and dropped). Returns whether a token was produced.
bool nextCommandToken(char16_t* token, uint32_t capacity);

// Splits the rest of the text into at most MaxArguments arguments, each in its own block,
// using token as the work buffer. Returns 0, or 2 when memory ran out (then *count is 0 and
// *vector null).
uint32_t splitCommandLine(char16_t* token, uint32_t capacity, uint32_t* count, ArgumentVector* vector);

// Releases the first count arguments and the vector, and sets *vector to null; null is allowed.
void freeArgumentVector(uint32_t count, ArgumentVector* vector);

// One command-line text from the UTF-8 words argv[1] to argv[argc-1] (argv[0], the program,
// is left out), quoted so that the tokenizer gives back exactly these words. The text is a
// new block for release(); null when memory ran out.
char16_t* buildCommandLineText(int argc, const char* const* argv);

}  // namespace brantis
