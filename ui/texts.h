// The texts of the string table (ids 103 to 139) that both front-ends show and log: list
// headers, button captions, state texts of the client list, log lines and questions.
// Installed into the log with installTextLookup(lookupText) so that logText(id) finds them.
#pragma once

#include <cstdint>

namespace brantis {

enum TextId : uint32_t {
  TextSettingHeader = 103,
  TextValueHeader = 104,
  TextIpHeader = 105,
  TextStatusHeader = 106,
  TextProgramHeader = 107,
  TextInformationHeader = 108,
  TextOperationHeader = 109,
  TextWaitsHeader = 110,
  TextLostHeader = 111,
  TextFileNotFound = 112,
  TextFileSummary = 113,
  TextStartMulticast = 114,
  TextStopMulticast = 115,
  TextStartServer = 116,
  TextStopServer = 117,
  TextOffline = 118,
  TextBusy = 119,
  TextReady = 120,
  TextConnected = 121,
  TextInformationAckPending = 122,
  TextInstructionsPending = 123,
  TextWaitingForMulticastAck = 124,
  TextRestore = 125,
  TextValidate = 126,
  TextUnknown = 127,
  TextDisconnectMenu = 128,
  TextEditMenu = 129,
  TextServerStarted = 130,
  TextServerStopped = 131,
  TextMulticastStarted = 132,
  TextMulticastStopped = 133,
  TextMulticastPaused = 134,
  TextMulticastResumed = 135,
  TextConfirmStopMulticast = 136,
  TextConfirmStopServer = 137,
  TextRequestingRecast = 138,
  TextWaitingForRecast = 139,
};

constexpr uint32_t FirstTextId = TextSettingHeader;
constexpr uint32_t LastTextId = TextWaitingForRecast;

// The text of the id, or null for an id outside the table. The texts live as long as the
// program; callers never free them.
const char16_t* lookupText(uint32_t id);

}  // namespace brantis
