#include <string.h>

#include "platform/clock.h"
#include "platform/memory.h"
#include "session/session_core.h"
#include "support/text_conversion.h"

namespace brantis {

namespace {

// Replaces an owned 8-bit field by the text in the automatic code page; when that cannot be
// made the field becomes the empty text (null only when not even that can be allocated) and
// the call is false. A previous password is wiped before its memory goes back.
bool storeText(char*& field, const char16_t* text, bool wipe) {
  char* made = newMultiByte(conversionCodePage, text);
  const bool stored = made != nullptr;
  if (made == nullptr) {
    made = static_cast<char*>(allocate(1));
    if (made != nullptr) {
      made[0] = 0;
    }
  }
  if (wipe && field != nullptr) {
    explicit_bzero(field, strlen(field));
  }
  release(field);
  field = made;
  return stored;
}

// The delay in counter ticks, unless it is negative, not a number or above the maximum.
bool delayTicks(double seconds, uint32_t maximum, uint32_t* ticks) {
  const double scaled = seconds * static_cast<double>(CounterFrequency);
  // Negative, not-a-number and unrepresentable tick counts count as too long a delay.
  constexpr double TwoTo64 = 18446744073709551616.0;
  if (!(scaled >= 0.0) || scaled >= TwoTo64) {
    return false;
  }
  const auto whole = static_cast<uint64_t>(scaled);
  if (whole > maximum) {
    return false;
  }
  *ticks = static_cast<uint32_t>(whole);
  return true;
}

}  // namespace

SettingsOutcome SessionCore::configure(const SessionSettings& settings) {
  if (isSessionRunning()) {
    return SettingsOutcome::SessionRunning;
  }
  const uint32_t given = settings.given;
  bool stored = true;
  if ((given & SettingsMulticastPort) != 0) {
    multicastPort.store(settings.multicastPort, std::memory_order_release);
  }
  if ((given & SettingsPacketSize) != 0 && settings.packetSize != 0) {
    packetSize = settings.packetSize;
  }
  if ((given & SettingsTcpPort) != 0) {
    tcpPort.store(settings.tcpPort, std::memory_order_release);
  }
  if ((given & SettingsAutoStart) != 0) {
    exitWhenDone = settings.autoStart < 0;
    // The magnitude in unsigned arithmetic, so that the most negative value has one too.
    const auto bits = static_cast<uint32_t>(settings.autoStart);
    autoStartClients = settings.autoStart < 0 ? 0u - bits : bits;
  }
  if ((given & SettingsPacketDelay) != 0) {
    delayTicks(settings.packetDelaySeconds, maxPacketDelayTicks, &packetDelayTicks);
  }
  if ((given & SettingsResolverPort) != 0) {
    resolverPort = settings.resolverPort;
  }
  if ((given & SettingsAdaptivePacing) != 0) {
    adaptivePacing = settings.adaptivePacing;
  }
  if ((given & SettingsManifest) != 0) {
    manifest.enabled = settings.manifest;
  }
  if ((given & SettingsStateFolder) != 0) {
    stored = manifest.setStateFolder(settings.stateFolder) && stored;
  }
  if ((given & SettingsSessionName) != 0) {
    stored = storeText(sessionName, settings.sessionName, false) && stored;
  }
  if ((given & SettingsMulticastAddress) != 0) {
    stored = storeText(multicastAddressText, settings.multicastAddress, false) && stored;
  }
  if ((given & SettingsPassword) != 0) {
    stored = storeText(password, settings.password, true) && stored;
  }
  if ((given & SettingsImageName) != 0) {
    stored = setImageFileName(settings.imageName, true) == Result::Success && stored;
  }
  return stored ? SettingsOutcome::Stored : SettingsOutcome::OutOfMemory;
}

SessionSettingsView SessionCore::settingsView() const {
  SessionSettingsView view;
  view.sessionName = sessionName;
  view.multicastAddress = multicastAddressText;
  view.passwordSet = password != nullptr && password[0] != 0;
  view.autoStartClients = autoStartClients;
  view.exitWhenDone = exitWhenDone;
  view.packetSize = packetSize;
  view.packetDelayTicks = packetDelayTicks;
  view.tcpPort = tcpPort.load(std::memory_order_acquire);
  view.multicastPort = multicastPort.load(std::memory_order_acquire);
  view.resolverPort = resolverPort;
  view.adaptivePacing = adaptivePacing;
  return view;
}

}  // namespace brantis
