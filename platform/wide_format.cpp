/*
 * Formats printf-style text into a UTF-16 buffer with its own parser, leaving only the digits of
 * floating-point values to snprintf. formatWideV walks the format: plain units go straight to
 * Output, while at each '%' parseSpec fills a Spec and emitConversion reads the argument it needs
 * and has emitField pad the result. They share one va_list by pointer, so arguments must be read
 * in the order of the format. Output stores what fits but counts everything, so the result is the
 * full length even when the buffer was too small.
 */
#include "platform/wide_format.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/memory.h"

namespace brantis {

namespace {

// Collects the text: stores what fits before the terminator's place, counts everything.
class Output {
 public:
  // A null buffer gets capacity 0, which turns every store off, so a caller can measure a text
  // before allocating for it.
  Output(char16_t* buffer, size_t capacity) : buffer_(buffer), capacity_(buffer == nullptr ? 0 : capacity) {}

  void put(char16_t c) {
    // With capacity 8 the indexes 0 to 6 take text and index 7 stays for the terminator.
    if (length_ + 1 < capacity_) {
      buffer_[length_] = c;
    }
    ++length_;
  }

  void repeat(char16_t c, size_t count) {
    // Only the stored part is looped over, so a width of two billion costs no more than the
    // buffer's size while length_ still grows by the full count.
    const size_t stored = count < room() ? count : room();
    for (size_t i = 0; i < stored; ++i) {
      buffer_[length_ + i] = c;
    }
    length_ += count;
  }

  // 8-bit units are widened one to one, without decoding.
  void putNarrow(const char* text, size_t count) {
    const size_t stored = count < room() ? count : room();
    for (size_t i = 0; i < stored; ++i) {
      buffer_[length_ + i] = static_cast<unsigned char>(text[i]);
    }
    length_ += count;
  }

  void putWide(const char16_t* text, size_t count) {
    const size_t stored = count < room() ? count : room();
    for (size_t i = 0; i < stored; ++i) {
      buffer_[length_ + i] = text[i];
    }
    length_ += count;
  }

  void finish() {
    if (capacity_ != 0) {
      buffer_[length_ < capacity_ ? length_ : capacity_ - 1] = 0;
    }
  }

  size_t length() const { return length_; }

 private:
  size_t room() const { return length_ + 1 < capacity_ ? capacity_ - 1 - length_ : 0; }

  char16_t* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

// The modifiers h, l, ll, z, I64 and w, in that order after None; they decide which type is read
// from the argument list.
enum class Length { None, Short, Long, LongLong, Size, Int64, Wide };

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  size_t width = 0;
  int precision = -1;  // -1: none given
  Length length = Length::None;
  char16_t conversion = 0;
};

// The body of one field: 8-bit or wide units.
struct Body {
  const char* narrow = nullptr;
  const char16_t* wide = nullptr;
  size_t count = 0;
};

// Writes prefix (sign or radix mark), leading zeros and body, padded to the field width.
// With the 0 flag the padding becomes zeros after the prefix, as the Windows runtime does.
void emitField(Output& out, const Spec& spec, bool zeroPad, const char* prefix, size_t leadingZeros,
               const Body& body) {
  size_t prefixLength = 0;
  while (prefix[prefixLength] != 0) {
    ++prefixLength;
  }
  const size_t used = prefixLength + leadingZeros + body.count;
  size_t padding = spec.width > used ? spec.width - used : 0;
  // For 42 under "%+06d" the prefix is 1 unit and the body 2, so 3 of the 6 are padding; they
  // become zeros and the field reads +00042. With the '-' flag they stay spaces on the right.
  if (zeroPad && !spec.left) {
    leadingZeros += padding;
    padding = 0;
  }
  if (!spec.left) {
    out.repeat(u' ', padding);
  }
  out.putNarrow(prefix, prefixLength);
  out.repeat(u'0', leadingZeros);
  if (body.wide != nullptr) {
    out.putWide(body.wide, body.count);
  } else {
    out.putNarrow(body.narrow, body.count);
  }
  if (spec.left) {
    out.repeat(u' ', padding);
  }
}

bool applyFlag(Spec& spec, char16_t c) {
  switch (c) {
    case u'-':
      spec.left = true;
      return true;
    case u'0':
      spec.zero = true;
      return true;
    case u'+':
      spec.plus = true;
      return true;
    case u' ':
      spec.space = true;
      return true;
    case u'#':
      spec.alternate = true;
      return true;
    default:
      return false;
  }
}

// Reads decimal digits; false when the number passes INT_MAX.
bool readNumber(const char16_t*& f, int64_t* value) {
  *value = 0;
  while (*f >= u'0' && *f <= u'9') {
    *value = *value * 10 + (*f - u'0');
    // Checked after each digit, so the value never gets beyond INT_MAX * 10 + 9 and the 64-bit sum
    // cannot overflow, however long the digits run.
    if (*value > INT_MAX) {
      return false;
    }
    ++f;
  }
  return true;
}

// Parses flags, width, precision and length modifier after the '%'; leaves f on the
// conversion letter. False for a malformed conversion.
bool parseSpec(const char16_t*& f, va_list* args, Spec& spec) {
  // Zeros in front count as flags, so "%08d" gives the zero flag and then width 8.
  while (applyFlag(spec, *f)) {
    ++f;
  }
  if (*f == u'*') {
    ++f;
    // Held in 64 bits because -width for INT_MIN does not fit an int. A negative width means
    // left-aligned, as in C.
    const int64_t width = va_arg(*args, int);
    if (width < 0) {
      spec.left = true;
    }
    spec.width = static_cast<size_t>(width < 0 ? -width : width);
  } else {
    int64_t width = 0;
    if (!readNumber(f, &width)) {
      return false;
    }
    spec.width = static_cast<size_t>(width);
  }
  if (*f == u'.') {
    ++f;
    if (*f == u'*') {
      ++f;
      const int precision = va_arg(*args, int);
      spec.precision = precision < 0 ? -1 : precision;
    } else {
      int64_t precision = 0;
      if (!readNumber(f, &precision)) {
        return false;
      }
      spec.precision = static_cast<int>(precision);
    }
  }
  switch (*f) {
    case u'h':
      spec.length = Length::Short;
      ++f;
      break;
    case u'l':
      ++f;
      spec.length = Length::Long;
      if (*f == u'l') {
        spec.length = Length::LongLong;
        ++f;
      }
      break;
    case u'z':
      spec.length = Length::Size;
      ++f;
      break;
    case u'w':
      spec.length = Length::Wide;
      ++f;
      break;
    case u'I':
      // The order matters at the end of the format: f[2] is looked at only when f[1] is '6' and so
      // not the terminator.
      if (f[1] != u'6' || f[2] != u'4') {
        return false;
      }
      spec.length = Length::Int64;
      f += 3;
      break;
    default:
      break;
  }
  spec.conversion = *f;
  return *f != 0;
}

bool isIntegerLength(Length length) { return length != Length::Wide; }

// Small types arrive widened to int, so h reads a full unsigned int and cuts it afterwards:
// 0x12345 gives 0x2345. Wide never gets here, since emitConversion refuses it first.
uint64_t readUnsigned(va_list* args, Length length) {
  switch (length) {
    case Length::Short:
      return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Length::Long:
      return va_arg(*args, unsigned long);
    case Length::LongLong:
      return va_arg(*args, unsigned long long);
    case Length::Size:
      return va_arg(*args, size_t);
    case Length::Int64:
      return va_arg(*args, uint64_t);
    default:
      return va_arg(*args, unsigned int);
  }
}

int64_t readSigned(va_list* args, Length length) {
  switch (length) {
    case Length::Short:
      return static_cast<short>(va_arg(*args, int));
    case Length::Long:
      return va_arg(*args, long);
    case Length::LongLong:
      return va_arg(*args, long long);
    case Length::Size:
      return va_arg(*args, ptrdiff_t);
    case Length::Int64:
      return va_arg(*args, int64_t);
    default:
      return va_arg(*args, int);
  }
}

// Writes a magnitude whose sign the caller has already split off as text. Zero produces no digits
// in the loop; its one "0" comes from the leading zeros, which is how precision 0 can print
// nothing at all.
void emitInteger(Output& out, const Spec& spec, uint64_t magnitude, const char* sign) {
  unsigned base = 10;
  const char* letters = "0123456789abcdef";
  const char* prefix = sign;
  if (spec.conversion == u'o') {
    base = 8;
  } else if (spec.conversion == u'x' || spec.conversion == u'X' || spec.conversion == u'p') {
    base = 16;
    if (spec.conversion != u'x') {
      letters = "0123456789ABCDEF";
    }
    if (spec.alternate && magnitude != 0 && spec.conversion != u'p') {
      prefix = spec.conversion == u'x' ? "0x" : "0X";
    }
  }
  // Digits come out lowest first and are turned round below. The longest case, 64 bits in octal,
  // is 22 digits, so 24 hold every base used here.
  char reversed[24];
  size_t count = 0;
  for (uint64_t rest = magnitude; rest != 0; rest /= base) {
    reversed[count++] = letters[rest % base];
  }
  // Without a precision a zero still shows one digit; precision 0 with 0 shows none.
  const size_t minimum = spec.precision < 0 ? 1 : static_cast<size_t>(spec.precision);
  size_t leadingZeros = minimum > count ? minimum - count : 0;
  // The '#' flag in octal asks for a leading 0, added only if the precision has not: 8 gives 010
  // under both "%#o" and "%#.3o".
  if (spec.conversion == u'o' && spec.alternate && leadingZeros == 0) {
    leadingZeros = 1;
  }
  char digits[24];
  for (size_t i = 0; i < count; ++i) {
    digits[i] = reversed[count - 1 - i];
  }
  Body body;
  body.narrow = digits;
  body.count = count;
  // A given precision switches zero padding off: "%06.3d" with 5 gives three spaces and 005.
  emitField(out, spec, spec.zero && spec.precision < 0, prefix, leadingZeros, body);
}

const char* signOf(const Spec& spec, bool negative) {
  if (negative) {
    return "-";
  }
  if (spec.plus) {
    return "+";
  }
  return spec.space ? " " : "";
}

// The digits of a non-negative value; the literal formats keep the format checks on.
int printMagnitude(char* out, size_t size, char16_t conversion, bool alternate, int precision, double value) {
  switch (conversion) {
    case u'f':
      return alternate ? std::snprintf(out, size, "%#.*f", precision, value)
                       : std::snprintf(out, size, "%.*f", precision, value);
    case u'F':
      return alternate ? std::snprintf(out, size, "%#.*F", precision, value)
                       : std::snprintf(out, size, "%.*F", precision, value);
    case u'e':
      return alternate ? std::snprintf(out, size, "%#.*e", precision, value)
                       : std::snprintf(out, size, "%.*e", precision, value);
    case u'E':
      return alternate ? std::snprintf(out, size, "%#.*E", precision, value)
                       : std::snprintf(out, size, "%.*E", precision, value);
    case u'g':
      return alternate ? std::snprintf(out, size, "%#.*g", precision, value)
                       : std::snprintf(out, size, "%.*g", precision, value);
    case u'G':
      return alternate ? std::snprintf(out, size, "%#.*G", precision, value)
                       : std::snprintf(out, size, "%.*G", precision, value);
    default:
      return -1;
  }
}

bool emitFloat(Output& out, const Spec& spec, double value) {
  const int precision = spec.precision < 0 ? 6 : spec.precision;
  // The sign goes to emitField apart from the digits, so that zero padding falls between them.
  // signbit below also marks -0.0, which a test for value < 0 would miss.
  const double magnitude = std::fabs(value);
  char local[128];
  char* digits = local;
  int count = printMagnitude(local, sizeof local, spec.conversion, spec.alternate, precision, magnitude);
  if (count < 0) {
    return false;
  }
  // snprintf returns the length the text needs, without the terminator. 1e300 under "%f" needs 301
  // digits, a point and 6 decimals, 308 in all, so it is printed again into a block of 309 bytes.
  if (static_cast<size_t>(count) >= sizeof local) {
    digits = static_cast<char*>(allocate(static_cast<size_t>(count) + 1));
    if (digits == nullptr) {
      return false;
    }
    count = printMagnitude(digits, static_cast<size_t>(count) + 1, spec.conversion, spec.alternate, precision,
                           magnitude);
  }
  if (count >= 0) {
    Body body;
    body.narrow = digits;
    body.count = static_cast<size_t>(count);
    // Infinity and NaN are padded with spaces even with the 0 flag, since zeros would look like
    // part of a number.
    emitField(out, spec, spec.zero && std::isfinite(value), signOf(spec, std::signbit(value)), 0, body);
  }
  if (digits != local) {
    release(digits);
  }
  return count >= 0;
}

// The precision is tested before the unit is read, so "%.3s" takes text of three units with no
// terminator.
template <typename Unit>
size_t boundedLength(const Unit* text, int precision) {
  size_t count = 0;
  while ((precision < 0 || count < static_cast<size_t>(precision)) && text[count] != 0) {
    ++count;
  }
  return count;
}

// Only h selects 8-bit text; without a modifier, or with l or w, the argument is UTF-16. A null
// pointer prints (null), which the precision cuts too: "%.3s" gives (nu.
void emitText(Output& out, const Spec& spec, va_list* args) {
  Body body;
  if (spec.length == Length::Short) {
    const char* text = va_arg(*args, const char*);
    body.narrow = text != nullptr ? text : "(null)";
    body.count = boundedLength(body.narrow, spec.precision);
  } else {
    const char16_t* text = va_arg(*args, const char16_t*);
    body.wide = text != nullptr ? text : u"(null)";
    body.count = boundedLength(body.wide, spec.precision);
  }
  emitField(out, spec, spec.zero, "", 0, body);
}

void emitCharacter(Output& out, const Spec& spec, va_list* args) {
  const int value = va_arg(*args, int);
  const char16_t unit =
      spec.length == Length::Short ? static_cast<unsigned char>(value) : static_cast<char16_t>(value);
  Body body;
  body.wide = &unit;
  body.count = 1;
  emitField(out, spec, spec.zero, "", 0, body);
}

// Formats one conversion; false when it is not supported with its length modifier.
bool emitConversion(Output& out, const Spec& spec, va_list* args) {
  const Length length = spec.length;
  switch (spec.conversion) {
    case u'%':
      out.put(u'%');
      return true;
    case u'd':
    case u'i': {
      if (!isIntegerLength(length)) {
        return false;
      }
      const int64_t value = readSigned(args, length);
      // Negating in unsigned arithmetic also works for the smallest value, which has no positive
      // int64_t: -5 gives 5, and INT64_MIN gives 2^63.
      const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      emitInteger(out, spec, magnitude, signOf(spec, value < 0));
      return true;
    }
    case u'u':
    case u'x':
    case u'X':
    case u'o':
      if (!isIntegerLength(length)) {
        return false;
      }
      emitInteger(out, spec, readUnsigned(args, length), "");
      return true;
    case u'p': {
      if (length != Length::None) {
        return false;
      }
      // Pointers show every hexadecimal digit, in capitals, as on Windows.
      Spec pointer = spec;
      // Precision supplies the full digit count: with 8-byte pointers 0x1A prints as 14 zeros and
      // 1A.
      if (pointer.precision < 0) {
        pointer.precision = static_cast<int>(2 * sizeof(void*));
      }
      emitInteger(out, pointer, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), "");
      return true;
    }
    case u'c':
    case u's':
      if (length != Length::None && length != Length::Short && length != Length::Long &&
          length != Length::Wide) {
        return false;
      }
      if (spec.conversion == u'c') {
        emitCharacter(out, spec, args);
      } else {
        emitText(out, spec, args);
      }
      return true;
    case u'f':
    case u'F':
    case u'e':
    case u'E':
    case u'g':
    case u'G':
      if (length != Length::None && length != Length::Long) {
        return false;
      }
      return emitFloat(out, spec, va_arg(*args, double));
    default:
      return false;
  }
}

}  // namespace

int formatWideV(char16_t* buffer, size_t capacity, const char16_t* format, va_list arguments) {
  Output out(buffer, capacity);
  if (format == nullptr) {
    out.finish();
    return -1;
  }
  // The copy leaves the caller's list untouched. It also gives a real va_list to point at: where
  // va_list is an array type, the parameter has decayed to a pointer and &arguments would have
  // another type.
  va_list args;
  va_copy(args, arguments);
  bool failed = false;
  // failed is tested before *f. A format that ends in '%' leaves f on the terminator, and the
  // loop's ++f then moves past it, so reading *f first would run off the end.
  for (const char16_t* f = format; !failed && *f != 0; ++f) {
    if (*f != u'%') {
      out.put(*f);
      continue;
    }
    ++f;
    Spec spec;
    failed = !parseSpec(f, &args, spec) || !emitConversion(out, spec, &args);
  }
  va_end(args);
  out.finish();
  // Text written before a failed conversion stays in the buffer, terminated, although the result
  // is -1. A length beyond INT_MAX fails as well, because the int result could not hold it.
  if (failed || out.length() > static_cast<size_t>(INT_MAX)) {
    return -1;
  }
  return static_cast<int>(out.length());
}

int formatWide(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = formatWideV(buffer, capacity, format, args);
  va_end(args);
  return result;
}

}  // namespace brantis
