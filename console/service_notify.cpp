#include "console/service_notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/clock.h"

namespace brantis {
namespace {

using nlohmann::json;

// Progress events come about once a second; the status follows them at most that often, so a
// burst (a multicast that restarts, a clock that jumps) never floods the service manager.
constexpr uint64_t ProgressSpacing = CounterFrequency;

// The field as text, or nullptr when the event has none.
const std::string* textField(const json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end() || !found->is_string()) {
    return nullptr;
  }
  return found->get_ptr<const std::string*>();
}

// The field as a number of at least zero, or false when the event has none.
bool numberField(const json& event, const char* key, double& value) {
  auto found = event.find(key);
  if (found == event.end() || !found->is_number()) {
    return false;
  }
  value = found->get<double>();
  return value >= 0;
}

// Session names and reasons come from outside: a line break in one would start another
// assignment of the notification (a forged READY=1 or MAINPID=), so control characters
// become spaces.
std::string plainText(const std::string& text) {
  std::string plain = text;
  for (char& c : plain) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return plain;
}

// 1.0 GiB, 512.0 MiB, 300 bytes: the image's size in binary units, as the clients' files show.
std::string byteSize(double bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  char text[48];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    return text;
  }
  int unit = 0;
  bytes /= 1024;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

// 105 MiB/s, 4.2 MiB/s: the rate in the size's binary units, so that the line never mixes
// MiB with MB.
std::string rate(double bytesPerSecond) {
  char text[48];
  double mebibytes = bytesPerSecond / (1024.0 * 1024.0);
  std::snprintf(text, sizeof text, mebibytes >= 10 ? "%.0f MiB/s" : "%.1f MiB/s", mebibytes);
  return text;
}

std::string sessionStartedStatus(const json& event) {
  const std::string* session = textField(event, "session");
  double port = 0;
  if (session == nullptr || !numberField(event, "tcp_port", port)) {
    return {};
  }
  char tail[32];
  std::snprintf(tail, sizeof tail, " on TCP port %.0f", port);
  return "READY=1\nSTATUS=Serving session " + plainText(*session) + tail;
}

std::string progressStatus(const json& event) {
  double sent = 0, size = 0, bytesPerSecond = 0, ready = 0;
  if (!numberField(event, "bytes_sent", sent) || !numberField(event, "image_bytes", size) ||
      !numberField(event, "rate_bytes_per_second", bytesPerSecond) ||
      !numberField(event, "clients_ready", ready)) {
    return {};
  }
  // Recast datagrams count as sent too, so the share can pass the image's size.
  double percent = size > 0 ? sent * 100 / size : 0;
  if (percent > 100) {
    percent = 100;
  }
  // Whole percent, rounded down: 100% only once every byte went out.
  char share[16], clients[40];
  std::snprintf(share, sizeof share, "%u%%", static_cast<unsigned>(percent));
  std::snprintf(clients, sizeof clients, "%.0f client%s ready", ready, ready == 1 ? "" : "s");
  return std::string("STATUS=Multicast: ") + share + " of " + byteSize(size) + " at " + rate(bytesPerSecond) +
         ", " + clients;
}

std::string multicastEndedStatus(const json& event) {
  // The verdict as the log words it, with who it completed to and who left, when it has one.
  const std::string* summary = textField(event, "summary");
  if (summary != nullptr && !summary->empty()) {
    return "STATUS=" + plainText(*summary);
  }
  const std::string* verdict = textField(event, "verdict");
  double sent = 0, seconds = 0;
  if (verdict == nullptr || !numberField(event, "bytes_sent", sent) ||
      !numberField(event, "seconds", seconds)) {
    return {};
  }
  char duration[32];
  std::snprintf(duration, sizeof duration, " in %.1f s", seconds);
  std::string status = "STATUS=Multicast " + plainText(*verdict);
  const std::string* reason = textField(event, "reason");
  if (*verdict != "completed" && reason != nullptr && !reason->empty()) {
    status += ": " + plainText(*reason);
  }
  return status + " (" + byteSize(sent) + " sent" + duration + ")";
}

std::string serverStoppedStatus(const json& event) {
  double exitStatus = 0;
  if (!numberField(event, "exit_status", exitStatus)) {
    return "STOPPING=1\nSTATUS=Stopping";
  }
  char text[64];
  std::snprintf(text, sizeof text, "STOPPING=1\nSTATUS=Stopping (exit status %.0f)", exitStatus);
  return text;
}

// The notification for the event, or empty when it has none.
std::string notification(ServiceNotifyState& state, const json& event) {
  const std::string* name = textField(event, "event");
  if (name == nullptr) {
    return {};
  }
  if (*name == "session_started") {
    return sessionStartedStatus(event);
  }
  if (*name == "progress") {
    uint64_t now = state.readClock();
    if (state.progressShown && now - state.lastProgress < ProgressSpacing) {
      return {};
    }
    std::string status = progressStatus(event);
    if (!status.empty()) {
      state.progressShown = true;
      state.lastProgress = now;
    }
    return status;
  }
  if (*name == "multicast_ended") {
    state.progressShown = false;
    return multicastEndedStatus(event);
  }
  if (*name == "session_stopped") {
    return "STATUS=Not serving: the session is stopped";
  }
  if (*name == "server_stopped") {
    return serverStoppedStatus(event);
  }
  return {};
}

// Sends the text to the service manager's unix socket without waiting. The library's own
// send waits while the socket is full, so the socket's two usual forms (a path, or "@" for
// an abstract name) are written here; any other form goes through the library.
void sendNotification(ServiceNotifyState& state, const std::string& text) {
  const char* where = getenv("NOTIFY_SOCKET");
  if (where == nullptr || where[0] == 0) {
    return;
  }
  const size_t length = strlen(where);
  sockaddr_un address{};
  if ((where[0] != '/' && where[0] != '@') || length >= sizeof address.sun_path) {
    sd_notify(0, text.c_str());
    return;
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, where, length);
  if (where[0] == '@') {
    address.sun_path[0] = 0;
  }
  if (state.socket < 0) {
    state.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent =
      state.socket >= 0 && sendto(state.socket, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), addressLength) >= 0;
  if (sent) {
    state.dropReported = false;
  } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && !state.dropReported) {
    state.dropReported = true;
    fputs(
        "brantis-server: the service manager's socket is full; notifications are dropped until it takes them "
        "again\n",
        stderr);
    fflush(stderr);
  }
}

}  // namespace

ServiceNotifyState::ServiceNotifyState() : readClock(readCounter) {}

ServiceNotifyState::~ServiceNotifyState() {
  if (socket >= 0) {
    close(socket);
  }
}

void notifyService(void* context, const nlohmann::json& event) {
  if (context == nullptr || !event.is_object()) {
    return;
  }
  try {
    std::string text = notification(*static_cast<ServiceNotifyState*>(context), event);
    if (!text.empty()) {
      // Without NOTIFY_SOCKET this returns at once; a failed send is not the server's concern.
      sendNotification(*static_cast<ServiceNotifyState*>(context), text);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the text: this one status is dropped, the next event tries again.
  }
}

void notifyStartExtended(ServiceNotifyState& state, const char* status, uint32_t seconds) {
  try {
    sendNotification(state, "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{seconds} * 1000000) +
                                "\nSTATUS=" + plainText(status));
  } catch (const std::bad_alloc&) {
    // No memory for the text: the next call tries again.
  }
}

}  // namespace brantis
