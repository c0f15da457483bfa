// Tells systemd how brantis-server is doing when it runs as a service (Type=notify): ready
// once a session serves, a status line while a multicast runs and when it ends, stopping at
// the end. An event sink of the JSON event stream; without NOTIFY_SOCKET it does nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace brantis {

// What the sink remembers between events; the caller owns it and passes it as the context.
struct ServiceNotifyState {
  // The clock that spaces the progress lines, in counter ticks (platform/clock.h); the
  // tests set their own.
  uint64_t (*readClock)();
  // Whether a progress line went out in this multicast, and when the last one did.
  bool progressShown = false;
  uint64_t lastProgress = 0;
  // The socket the notifications leave by, made at the first one; -1 until then.
  int socket = -1;
  // Whether a full socket has been reported since the last notification that went out.
  bool dropReported = false;

  ServiceNotifyState();
  ~ServiceNotifyState();
  ServiceNotifyState(const ServiceNotifyState&) = delete;
  ServiceNotifyState& operator=(const ServiceNotifyState&) = delete;
};

// The sink: context is a ServiceNotifyState. session_started sends READY=1 with a status,
// progress a status at most once a second, multicast_ended and session_stopped a status,
// server_stopped STOPPING=1. Other events, and events without the fields they need, are
// ignored. Never throws and never waits: a notification the socket cannot take at once (a
// service manager that does not read) is dropped, and said once on standard error until one
// goes out again. The state is not locked: the event stream calls its sinks one event at a
// time.
void notifyService(void* context, const nlohmann::json& event);

// Before the session serves (a long computation at start): asks the service manager to wait
// `seconds` more for READY=1, with the status; without NOTIFY_SOCKET it does nothing. Never
// waits, never throws. Not while the event stream may call the sink with the same state.
void notifyStartExtended(ServiceNotifyState& state, const char* status, uint32_t seconds);

}  // namespace brantis
