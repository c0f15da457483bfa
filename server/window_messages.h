// The messages the core posts to its front-end (the window, or the headless driver), and the
// sink through which they travel to the front-ends' observers. Posting never blocks and never
// waits for the front-end.
#pragma once

#include <cstdint>

// The settings rows' ids that MSG_SETTING_CHANGED carries.
#include "server/server_reports.h"

namespace brantis {

enum WindowMessage : uint32_t {
  MSG_BROWSE_IMAGE = 0x8000,     // wParam 0: the Filename row is to be edited
  MSG_CLIENT_EVENT = 0x8001,     // wParam: client event code; lParam: its ClientSnapshot, for the call
  MSG_SETTING_CHANGED = 0x8002,  // wParam: SettingId whose row is to be refreshed
  MSG_SETTING_EDITED = 0x807D,   // wParam: row index; lParam: SettingId
};

// Called on the posting thread; it must hand the message over and return at once.
using WindowMessageSink = void (*)(void* context, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Installed by the server as its front-end registers (it hands the messages to the observers),
// before any server thread runs; removed (null) after they stopped.
void installWindowMessageSink(WindowMessageSink sink, void* context);

// Hands the message to the installed sink; without one the message is dropped.
void postWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace brantis
