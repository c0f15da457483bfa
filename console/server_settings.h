// What brantis-server runs with, gathered from its command line, its settings file and its
// environment before the server is configured: the ten settings of the positional form, each
// kept as the text its argument would be and with where it came from, and the switches of the
// options form. The positional form's own reading (ui/startup_config) turns the texts into
// the server's configuration, so a value means the same whichever way it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/option_table.h"
#include "ui/startup_config.h"

namespace brantis {

enum class SettingSource : uint8_t {
  Default,       // not given: the positional form's default
  Position,      // a positional argument
  Option,        // an option (for the password: the file --password-file names)
  SettingsFile,  // the file --config names
  Environment,   // BRANTIS_PASSWORD
};

class ServerSettings {
 public:
  ServerSettings() = default;
  // The password is wiped before its memory goes back.
  ~ServerSettings();
  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;

  // The ten settings with the positional form's defaults applied; the texts point into this
  // object and live as long as it does (the password until wipePassword).
  StartupArguments startup() const;

  // The setting at position (1 to 10) as it was given; null for the default.
  const char16_t* text(uint32_t position) const;
  SettingSource source(uint32_t position) const;

  // Stores a copy of the value for the setting at position (1 to 10), replacing any before
  // it. False when memory ran out (the setting is then back at its default).
  bool store(uint32_t position, const char16_t* value, SettingSource from);
  bool storeUtf8(uint32_t position, const char* value, size_t length, SettingSource from);
  bool storeEventsPath(const char* path, size_t length);
  bool storeStateFolder(const char* path, size_t length);
  // An empty group keeps none.
  bool storeControl(OptionId option, const char* text, size_t length);

  // Wipes the password and lets its memory go: from here on the settings hold none.
  void wipePassword();

  bool adaptivePacing = false;
  bool check = false;
  // The settings file --config named, as given (not owned: the command line's); null for none.
  const char* settingsFile = nullptr;
  // Where the JSON events go; "-" for standard output, null for nowhere. Owned.
  char* eventsPath = nullptr;
  // The folder of the server's state (the manifest cache); null for the default. Owned.
  char* stateFolder = nullptr;
  // The control socket's path; null for none. Owned.
  char* controlSocket = nullptr;
  // The group whose members may use the control socket; null: the socket file's group. Owned.
  char* controlGroup = nullptr;
  // Whether the image manifest is computed and offered to the clients (--no-manifest: not).
  bool manifest = true;
  // --expect-digest: the image digest the image must have for the server to serve it, in
  // lowercase hex; empty when none is expected.
  char expectedDigest[DigestTextCapacity] = {};

 private:
  void forget(uint32_t position);

  char16_t* texts_[PositionalArgumentCount] = {};
  SettingSource sources_[PositionalArgumentCount] = {};
};

}  // namespace brantis
