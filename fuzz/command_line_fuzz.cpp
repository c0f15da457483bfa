// Fuzz target: any process command line. The input bytes, taken in pairs, are the UTF-16
// text; it is tokenized token by token and split into an argument vector with buffers of
// every size, and the vector is released again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/memory.h"
#include "support/command_line.h"
#include "support/utf8_codec.h"

using namespace brantis;

namespace {

size_t unitLength(const char16_t* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) {
    ++n;
  }
  return n;
}

// The rest of the input as UTF-8 words split at NUL bytes: the text built from them must
// give back exactly these words, decoded.
void roundTrip(const uint8_t* bytes, size_t count) {
  constexpr int MaxWords = 16;
  auto* copy = new char[count + 1];
  std::memcpy(copy, bytes, count);
  copy[count] = 0;
  const char* argv[MaxWords + 1];
  argv[0] = "program";
  int argc = 1;
  for (size_t at = 0; at <= count && argc <= MaxWords;) {
    argv[argc++] = copy + at;
    at += std::strlen(copy + at) + 1;
  }
  char16_t* text = buildCommandLineText(argc, argv);
  if (text == nullptr) {
    delete[] copy;
    return;
  }
  const uint32_t capacity = static_cast<uint32_t>(count) + 2;
  auto* token = new char16_t[capacity];
  auto* expected = new char16_t[capacity];
  beginCommandLine(text);
  for (int w = 1; w < argc; ++w) {
    if (!nextCommandToken(token, capacity)) {
      __builtin_trap();
    }
    const int32_t bytesInWord = static_cast<int32_t>(std::strlen(argv[w]));
    const int32_t units = decodeUtf8(expected, static_cast<int32_t>(capacity), argv[w], bytesInWord);
    if (units < 0) {
      __builtin_trap();
    }
    const size_t tokenLength = unitLength(token, capacity);
    if (tokenLength != static_cast<size_t>(units) ||
        std::memcmp(token, expected, sizeof(char16_t) * tokenLength) != 0) {
      __builtin_trap();
    }
  }
  if (nextCommandToken(token, capacity)) {
    __builtin_trap();
  }
  beginCommandLine(nullptr);
  delete[] expected;
  delete[] token;
  release(text);
  delete[] copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) {
    return 0;
  }
  // The first byte chooses the work-buffer capacity, the rest is the text.
  const uint32_t capacity = 1u + data[0] % 80u;
  const size_t units = (size - 1) / 2;
  auto* text = new char16_t[units + 1];
  for (size_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
  }
  text[units] = 0;
  const size_t textLength = unitLength(text, units);

  // Token by token: every token fits its buffer and is terminated; the count stays bounded
  // by the text (each token takes at least one unit).
  auto* token = new char16_t[capacity];
  beginCommandLine(text);
  size_t tokens = 0;
  for (size_t round = 0; round <= textLength + 1; ++round) {
    if (!nextCommandToken(token, capacity)) {
      break;
    }
    if (unitLength(token, capacity) >= capacity) {
      __builtin_trap();
    }
    ++tokens;
  }
  if (tokens > textLength) {
    __builtin_trap();
  }

  // The whole text split into a vector.
  beginCommandLine(text);
  uint32_t count = 0;
  ArgumentVector vector = nullptr;
  const uint32_t status = splitCommandLine(token, capacity, &count, &vector);
  if (status == 0) {
    if (vector == nullptr || count > MaxArguments || vector[count] != nullptr) {
      __builtin_trap();
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (vector[i] == nullptr || unitLength(vector[i], capacity) >= capacity) {
        __builtin_trap();
      }
    }
  } else if (count != 0 || vector != nullptr) {
    __builtin_trap();
  }
  freeArgumentVector(count, &vector);
  if (vector != nullptr) {
    __builtin_trap();
  }
  freeArgumentVector(0, &vector);

  beginCommandLine(nullptr);
  delete[] token;
  delete[] text;
  roundTrip(data + 1, size - 1);
  return 0;
}
