#include "support/command_line.h"

#include <cstddef>
#include <cstring>

#include "platform/memory.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

enum class SignMode : uint8_t {
  None,     // no sign pending
  Cluster,  // a sign opened a cluster of one-letter switches
  Quoted,   // a sign waits to be put in front of quoted text
};

// Process-wide, unguarded: only the start-up thread splits the command line.
struct CommandTokenizer {
  const char16_t* text = nullptr;
  uint32_t cursor = 0;
  SignMode mode = SignMode::None;
  char16_t sign = 0;
};

CommandTokenizer tokenizer;

constexpr char16_t Quote = u'"';

bool isSeparator(char16_t c) { return c == u' ' || c == u'\t'; }

bool isSwitch(char16_t c) { return c == u'/' || c == u'-' || c == u'+'; }

bool isSign(char16_t c) { return c == u'-' || c == u'+'; }

bool endsToken(char16_t c) { return c == 0 || isSeparator(c) || c == u'/' || c == u'='; }

// Collects one token; characters past capacity-1 are consumed but dropped.
class TokenWriter {
 public:
  TokenWriter(char16_t* token, uint32_t capacity) : token_(token), capacity_(capacity) {}

  void put(char16_t c) {
    if (length_ + 1 < capacity_) {
      token_[length_++] = c;
    }
    copied_ = true;
  }

  // Copies c behind a pending sign; true when a switch cluster ends the token here.
  bool copy(char16_t c) {
    if (tokenizer.mode != SignMode::None) {
      put(tokenizer.sign);
      if (tokenizer.mode == SignMode::Quoted) {
        tokenizer.mode = SignMode::None;
      }
    }
    put(c);
    return tokenizer.mode == SignMode::Cluster;
  }

  bool finish(bool quoted) {
    token_[length_] = 0;
    return copied_ || quoted;
  }

 private:
  char16_t* token_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  bool copied_ = false;
};

// Units the word takes inside its enclosing quotes, written to out unless out is null.
// Quotes are doubled. A pair followed by a blank or tab would toggle quoting twice instead of
// standing for a quote, so a run of quotes in the middle of a word that a blank follows gets
// one extra pair: the run then closes and reopens the quoting after its literal quotes.
size_t quoteWord(const char16_t* word, size_t length, char16_t* out) {
  size_t written = 0;
  auto emit = [&](char16_t c) {
    if (out != nullptr) {
      out[written] = c;
    }
    ++written;
  };
  size_t i = 0;
  while (i < length) {
    if (word[i] != Quote) {
      emit(word[i++]);
      continue;
    }
    size_t end = i;
    while (end < length && word[end] == Quote) {
      ++end;
    }
    size_t quotes = 2 * (end - i);
    if (i > 0 && end < length && isSeparator(word[end])) {
      quotes += 2;
    }
    for (size_t q = 0; q < quotes; ++q) {
      emit(Quote);
    }
    i = end;
  }
  return written;
}

// UTF-16 units of one argv word; -1 when it is too long for the codec.
int32_t decodedUnits(const char* word) {
  const size_t bytes = word != nullptr ? std::strlen(word) : 0;
  if (bytes > INT32_MAX) {
    return -1;
  }
  return utf16LengthOfUtf8(word, static_cast<int32_t>(bytes));
}

}  // namespace

void beginCommandLine(const char16_t* text) {
  tokenizer.text = text;
  tokenizer.cursor = 0;
  tokenizer.mode = SignMode::None;
}

bool nextCommandToken(char16_t* token, uint32_t capacity) {
  if (token == nullptr || capacity == 0) {
    return false;
  }
  TokenWriter writer(token, capacity);
  const char16_t* text = tokenizer.text;
  if (text == nullptr) {
    return writer.finish(false);
  }
  uint32_t i = tokenizer.cursor;

  // A separator, or the first '=' of the gap, is skipped; a second '=' begins the token.
  bool skippedValueMark = false;
  while (isSeparator(text[i]) || (text[i] == u'=' && !skippedValueMark)) {
    skippedValueMark = skippedValueMark || text[i] == u'=';
    tokenizer.mode = SignMode::None;
    ++i;
  }
  if (text[i] == 0) {
    tokenizer.cursor = i;
    return writer.finish(false);
  }

  // Whether the end-of-token test applies to the next character: not to the first one, so
  // that a token may start with '/' or '='.
  bool checkEnd = false;
  bool quoted = false;
  bool inQuotes = false;
  bool ended = false;
  if (isSign(text[i])) {
    tokenizer.sign = text[i];
    ++i;
    if (isSwitch(text[i])) {
      tokenizer.mode = SignMode::None;
      writer.put(text[i]);
      ++i;
      checkEnd = true;
    } else if (isSeparator(text[i])) {
      // A sign standing alone is a token of its own.
      tokenizer.mode = SignMode::None;
      writer.put(tokenizer.sign);
      ended = true;
    } else if (text[i] != 0) {
      tokenizer.mode = SignMode::Cluster;
    }
  }

  while (!ended && text[i] != 0) {
    const char16_t c = text[i];
    if (!inQuotes && checkEnd && endsToken(c)) {
      break;
    }
    checkEnd = true;
    if (c != Quote) {
      ++i;
      ended = writer.copy(c);
    } else if (text[i + 1] == Quote && text[i + 2] != 0 && !isSeparator(text[i + 2])) {
      i += 2;
      ended = writer.copy(Quote);
    } else {
      ++i;
      inQuotes = !inQuotes;
      quoted = true;
      if (tokenizer.mode == SignMode::Cluster) {
        tokenizer.mode = SignMode::Quoted;
      }
    }
  }
  tokenizer.cursor = i;
  return writer.finish(quoted);
}

uint32_t splitCommandLine(char16_t* token, uint32_t capacity, uint32_t* count, ArgumentVector* vector) {
  *count = 0;
  *vector = nullptr;
  auto* slots = static_cast<ArgumentVector>(allocate(ArgumentSlots * sizeof(char16_t*)));
  if (slots == nullptr) {
    return 2;
  }
  uint32_t stored = 0;
  while (stored < MaxArguments && nextCommandToken(token, capacity)) {
    char16_t* argument = duplicateString(token);
    if (argument == nullptr) {
      freeArgumentVector(stored, &slots);
      return 2;
    }
    slots[stored++] = argument;
  }
  for (uint32_t i = stored; i < ArgumentSlots; ++i) {
    slots[i] = nullptr;
  }
  *count = stored;
  *vector = slots;
  return 0;
}

void freeArgumentVector(uint32_t count, ArgumentVector* vector) {
  if (*vector == nullptr) {
    return;
  }
  // The vector never holds more than MaxArguments strings, whatever count says.
  const uint32_t held = count < MaxArguments ? count : MaxArguments;
  for (uint32_t i = 0; i < held; ++i) {
    release((*vector)[i]);
  }
  release(*vector);
  *vector = nullptr;
}

char16_t* buildCommandLineText(int argc, const char* const* argv) {
  const int words = argv == nullptr || argc < 1 ? 0 : argc - 1;
  const char* const* word = argv == nullptr ? nullptr : argv + 1;

  // First every word decoded, one after the other, then the quoted text from them.
  size_t decodedTotal = 0;
  for (int w = 0; w < words; ++w) {
    const int32_t units = decodedUnits(word[w]);
    if (units < 0) {
      return nullptr;
    }
    decodedTotal += static_cast<size_t>(units);
  }
  auto* decoded = static_cast<char16_t*>(allocate(decodedTotal * sizeof(char16_t)));
  if (decoded == nullptr) {
    return nullptr;
  }
  size_t textLength = 0;
  size_t offset = 0;
  for (int w = 0; w < words; ++w) {
    const int32_t units = decodedUnits(word[w]);
    const int32_t bytes = word[w] != nullptr ? static_cast<int32_t>(std::strlen(word[w])) : 0;
    if (decodeUtf8(decoded + offset, units, word[w], bytes) != units) {
      release(decoded);
      return nullptr;
    }
    textLength += (w == 0 ? 0 : 1) + 2 + quoteWord(decoded + offset, static_cast<size_t>(units), nullptr);
    offset += static_cast<size_t>(units);
  }

  auto* text = static_cast<char16_t*>(allocate(wideBytesFor(textLength)));
  if (text != nullptr) {
    size_t at = 0;
    offset = 0;
    for (int w = 0; w < words; ++w) {
      const auto units = static_cast<size_t>(decodedUnits(word[w]));
      if (w != 0) {
        text[at++] = u' ';
      }
      text[at++] = Quote;
      at += quoteWord(decoded + offset, units, text + at);
      text[at++] = Quote;
      offset += units;
    }
    text[at] = 0;
  }
  release(decoded);
  return text;
}

}  // namespace brantis
