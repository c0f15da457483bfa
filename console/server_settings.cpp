/*
 * Keeps the ten positional settings as separately allocated UTF-16 texts beside the source each
 * came from, and four paths and names as UTF-8 copies. Each store call drops the old value before
 * it makes the new one, so a failed store leaves nothing stale behind. A null text means the
 * default, and forget is the one place that returns a setting to that state.
 */
#include "console/server_settings.h"

#include <string.h>

#include "platform/memory.h"
#include "platform/wide_string.h"
#include "support/utf8_codec.h"

namespace brantis {

ServerSettings::~ServerSettings() {
  for (uint32_t position = 1; position <= PositionalArgumentCount; ++position) {
    forget(position);
  }
  release(eventsPath);
  release(stateFolder);
  release(controlSocket);
  release(controlGroup);
}

namespace {

// A terminated copy of the bytes in place of the text *into held; false when memory ran out
// (*into is null then).
bool storeCopy(char** into, const char* text, size_t length) {
  // The old copy goes first, so text must not point into *into.
  release(*into);
  *into = static_cast<char*>(allocate(length + 1));
  if (*into == nullptr) {
    return false;
  }
  // The length excludes the terminator: "-" has length 1, takes 2 bytes and gets its zero at index
  // 1.
  memcpy(*into, text, length);
  (*into)[length] = 0;
  return true;
}

}  // namespace

StartupArguments ServerSettings::startup() const {
  return readStartupArguments(PositionalArgumentCount, texts_);
}

// Positions count from 1, so position 3 reads index 2; the range is not checked here.
const char16_t* ServerSettings::text(uint32_t position) const { return texts_[position - 1]; }

SettingSource ServerSettings::source(uint32_t position) const { return sources_[position - 1]; }

bool ServerSettings::store(uint32_t position, const char16_t* value, SettingSource from) {
  // This frees the old text before value is read, so value must not be what text(position)
  // returned.
  forget(position);
  texts_[position - 1] = duplicateString(value);
  if (texts_[position - 1] == nullptr) {
    return false;
  }
  sources_[position - 1] = from;
  return true;
}

bool ServerSettings::storeUtf8(uint32_t position, const char* value, size_t length, SettingSource from) {
  forget(position);
  // The codec counts in int32_t, so a longer value is refused before the cast could change it; the
  // setting is then at its default, as after a failed allocation.
  if (length > INT32_MAX) {
    return false;
  }
  const auto bytes = static_cast<int32_t>(length);
  const int32_t units = utf16LengthOfUtf8(value, bytes);
  auto* text = static_cast<char16_t*>(allocate(wideBytesFor(static_cast<size_t>(units))));
  if (text == nullptr) {
    return false;
  }
  if (units > 0) {
    decodeUtf8(text, units, value, bytes);
  }
  // An empty value gets here with nothing decoded and is kept as an empty text, not null, so it
  // still counts as given.
  text[units] = 0;
  texts_[position - 1] = text;
  sources_[position - 1] = from;
  return true;
}

bool ServerSettings::storeEventsPath(const char* path, size_t length) {
  return storeCopy(&eventsPath, path, length);
}

bool ServerSettings::storeStateFolder(const char* path, size_t length) {
  return storeCopy(&stateFolder, path, length);
}

bool ServerSettings::storeControl(OptionId option, const char* text, size_t length) {
  if (option == OptionId::ControlSocket) {
    return storeCopy(&controlSocket, text, length);
  }
  // Options other than ControlSocket are all taken as the group. Null is what stands for no group,
  // so an empty one isn't stored as "".
  if (length == 0) {
    release(controlGroup);
    controlGroup = nullptr;
    return true;
  }
  return storeCopy(&controlGroup, text, length);
}

void ServerSettings::wipePassword() { forget(ArgumentPassword); }

void ServerSettings::forget(uint32_t position) {
  char16_t*& text = texts_[position - 1];
  if (text != nullptr && position == ArgumentPassword) {
    // A plain memset just before the release could be optimized away; explicit_bzero is not. The
    // length is in units, so 8 units clear 16 bytes.
    explicit_bzero(text, wideLength(text) * sizeof(char16_t));
  }
  release(text);
  text = nullptr;
  sources_[position - 1] = SettingSource::Default;
}

}  // namespace brantis
