// Path routines over UTF-16 text: the file-name part, its extension, and making a name
// end in an extension. Both '\' and '/' separate folders; a drive prefix ("C:") counts too.
#pragma once

#include <cstdint>

namespace brantis {

// Points *part at the character after the last separator (or after a leading drive prefix,
// or at the start). Returns whether that part is non-empty.
bool findFileName(const char16_t* path, const char16_t** part);

// Points *extension at the last '.' of the file-name part, or at the end of the path when
// that part has none or is empty. Returns whether an extension was found.
bool findExtension(const char16_t* path, const char16_t** extension);

// Makes the path in a buffer of `capacity` characters end in `extension` (with its dot).
// Returns 1 on success, also when nothing changed; 0 when the result would not fit, and
// then the path is unchanged. A present extension other than a lone "." is kept.
int ensureExtension(char16_t* path, uint32_t capacity, const char16_t* extension);

}  // namespace brantis
