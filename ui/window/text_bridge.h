// Text between the core and the toolkit: the core's UTF-16 strings and Qt's QString are both
// UTF-16, so nothing is lost either way. Also the texts of the string table and the title
// that every window and message box of the program carries.
#pragma once

#include <QString>
#include <cstdint>

namespace brantis {

constexpr const char16_t* ProgramTitle = u"Halvorn Brantis";

QString fromWide(const char16_t* text);

// The string-table text of the id; empty for an id without one.
QString textOf(uint32_t id);

// A new terminated copy of at most `limit` characters of the text, for core calls that
// take a writable text; release it with release(). Null when memory ran out.
char16_t* newWideCopy(const QString& text, uint32_t limit);

// The text's UTF-16 units as the core's wide string type (valid while the text lives
// unchanged).
inline const char16_t* wideOf(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }

}  // namespace brantis
