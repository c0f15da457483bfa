#include "ui/multicast_status.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cmath>

#include "platform/ipv4_address.h"
#include "platform/wide_string.h"
#include "support/format_bounded.h"
#include "support/number_format.h"
#include "support/printable_text.h"
#include "support/text_appender.h"
#include "support/text_conversion.h"

namespace brantis {

namespace {

// Sizes from a KiB on carry their unit; below it they are plain bytes.
constexpr uint64_t ScaledFrom = 1024;
constexpr uint32_t DurationCapacity = 24;
// Rates in the sizes' binary units, so that one line never mixes MiB with MB.
constexpr double BytesPerMebibyte = 1024.0 * 1024.0;

// Returned by value, so one line can hold several sizes at once without a shared buffer. The six
// extra characters are for the space and "bytes".
struct Size {
  char16_t text[ScaledNumberCapacity + 6];
};

// "512 MiB", "1.5 GiB", "1,000 bytes": the scaled number with a space before its unit.
Size sizeText(uint64_t bytes) {
  Size size;
  char16_t number[ScaledNumberCapacity];
  formatScaledNumber(bytes, number, ScaledNumberCapacity, ScaledFrom, 1);
  const char16_t* unit = number;
  // Without a capital letter there is no unit: the scan runs to the end and the whole text counts
  // as digits. A text such as "1.5GiB" splits after three characters.
  while (*unit != 0 && !(*unit >= u'A' && *unit <= u'Z')) {
    ++unit;
  }
  const int digits = static_cast<int>(unit - number);
  formatBounded(size.text, sizeof size.text / sizeof size.text[0], u"%.*s %s", digits, number,
                *unit != 0 ? unit : u"bytes");
  return size;
}

struct Duration {
  char16_t text[DurationCapacity];
};

// "0:05", "12:34", "1:02:03": whole seconds, rounded.
Duration durationText(double seconds) {
  Duration duration;
  // Zero, negative, NaN and anything from 100,000 hours up become 0, which keeps the rounded value
  // within 32 bits and the text within its buffer.
  const double bounded = seconds > 0 && seconds < 3.6e8 ? seconds : 0;
  const auto whole = static_cast<uint32_t>(std::lround(bounded));
  // 3723.4 seconds round to 3723: 1 hour, 62 % 60 = 2 minutes and 3 seconds, giving "1:02:03".
  const uint32_t hours = whole / 3600;
  const uint32_t minutes = whole / 60 % 60;
  const uint32_t rest = whole % 60;
  if (hours > 0) {
    formatBounded(duration.text, DurationCapacity, u"%u:%02u:%02u", hours, minutes, rest);
  } else {
    formatBounded(duration.text, DurationCapacity, u"%u:%02u", minutes, rest);
  }
  return duration;
}

uint32_t percentOf(uint64_t part, uint64_t whole) {
  if (whole == 0) {
    return 0;
  }
  const double share = static_cast<double>(part) / static_cast<double>(whole) * 100;
  // The fraction is cut off, not rounded: 999 of 1000 gives 99. A part larger than the whole stays
  // at 100.
  return share >= 100 ? 100u : static_cast<uint32_t>(share);
}

const char16_t* clientsWord(uint32_t count) { return count == 1 ? u"client" : u"clients"; }

}  // namespace

void formatMulticastStatus(const MulticastFigures& figures, char16_t* buffer, uint32_t capacity) {
  const PassProgress& pass = figures.pass;
  const Size sent = sizeText(figures.sent);
  const Size total = sizeText(figures.total);
  const Duration elapsed = durationText(figures.elapsedSeconds);
  TextAppender text(buffer, capacity);
  // What the time left is counted from: the rest of the image, or of the repairing pass.
  uint64_t remaining = figures.total > figures.sent ? figures.total - figures.sent : 0;
  bool timed = !figures.paused && figures.bytesPerSecond > 0;
  bool resending = false;
  if (pass.repair) {
    const uint64_t size = pass.end > pass.start ? pass.end - pass.start : 0;
    remaining = pass.end > figures.sent ? pass.end - figures.sent : 0;
    const Size left = sizeText(remaining < size ? remaining : size);
    const Size whole = sizeText(size);
    text.write(figures.paused ? u"Paused repair, pass %u: %s of %s left"
                              : u"Repairing missed data, pass %u: %s of %s left",
               pass.number, left.text, whole.text);
  } else {
    if (figures.paused) {
      text.write(u"Paused: ");
    } else if (pass.recastWaiters != 0) {
      // The position jumps between the positions resent, so it tells nothing and gives no
      // rate or time left: the queue does. The line stays short enough for the window.
      timed = false;
      resending = true;
      text.write(u"Resending missed data to %u %s", pass.recastWaiters, clientsWord(pass.recastWaiters));
      if (pass.recastsListed != 0) {
        text.write(u": %u %s queued", pass.recastsListed,
                   pass.recastsListed == 1 ? u"datagram" : u"datagrams");
        if (figures.recastsPerSecond >= 1) {
          text.write(u", %.0f a second, %s left", figures.recastsPerSecond,
                     durationText(static_cast<double>(pass.recastsListed) / figures.recastsPerSecond).text);
        }
      }
    }
    if (!resending) {
      text.write(u"%s of %s (%u%%)", sent.text, total.text, percentOf(figures.sent, figures.total));
    }
  }
  if (timed) {
    text.write(u", %.1f MiB/s", figures.bytesPerSecond / BytesPerMebibyte);
  }
  text.write(u", %s elapsed", elapsed.text);
  if (timed) {
    text.write(u", %s left", durationText(static_cast<double>(remaining) / figures.bytesPerSecond).text);
  }
  text.write(u", %u of %u %s ready", figures.ready, figures.connected, clientsWord(figures.connected));
  if (figures.paused) {
    // The pause holds the data only: recasts are served all the same.
    text.write(u"; resends of missed data still go out");
  } else if (pass.repair && pass.recastWaiters != 0) {
    text.write(u"; %u %s waiting for resent data", pass.recastWaiters, clientsWord(pass.recastWaiters));
  }
}

namespace {

// "; 2 left before the end: 192.0.2.5 (client-a) at 30 %, 192.0.2.7 at 88 % and 1 more".
void addDepartures(TextAppender& text, const RollCall& clients) {
  if (clients.departed == 0) {
    return;
  }
  text.write(u"; %u left before the end", clients.departed);
  for (uint32_t index = 0; index < clients.named && index < DeparturesNamed; ++index) {
    const Departure& departure = clients.departures[index];
    char16_t host[DepartureHostCapacity];
    char16_t program[DepartureProgramCapacity];
    formatDepartureHost(departure.address, host, DepartureHostCapacity);
    formatDepartureProgram(departure, program, DepartureProgramCapacity);
    text.write(index == 0 ? u": %s" : u", %s", host[0] != 0 ? host : u"an unknown address");
    if (program[0] != 0) {
      text.write(u" (%s)", program);
    }
    text.write(u" at %u %%", departure.percent);
  }
  const uint32_t named = clients.named < clients.departed ? clients.named : clients.departed;
  if (named != 0 && clients.departed > named) {
    text.write(u" and %u more", clients.departed - named);
  }
}

}  // namespace

void formatDepartureHost(const sockaddr_storage& address, char16_t* buffer, uint32_t capacity) {
  if (capacity != 0) {
    buffer[0] = 0;
  }
  sockaddr_storage plain = address;
  const bool v4 = toIpv4(plain);
  if (!v4 && plain.ss_family != AF_INET6) {
    return;
  }
  const socklen_t length = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&plain), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) == 0) {
    formatBounded(buffer, capacity, u"%hs", host);
  }
}

void formatDepartureProgram(const Departure& departure, char16_t* buffer, uint32_t capacity) {
  char program[ProgramCapacity];
  for (uint32_t index = 0; index < ProgramCapacity; ++index) {
    program[index] = departure.program[index];
  }
  program[ProgramCapacity - 1] = 0;
  toWide(conversionCodePage, buffer, static_cast<int32_t>(capacity), program, -1);
  replaceHiddenControls(buffer);
}

void formatVerdict(const VerdictFigures& figures, char16_t* buffer, uint32_t capacity) {
  const Size sent = sizeText(figures.sent);
  const Size total = sizeText(figures.total);
  const Duration took = durationText(figures.seconds);
  const RollCall& clients = figures.clients;
  TextAppender text(buffer, capacity);
  switch (judgeMulticast(figures.result, figures.stopAsked)) {
    case Verdict::Completed: {
      const double rate = figures.seconds > 0 ? static_cast<double>(figures.total) / figures.seconds : 0;
      text.write(u"Multicast completed: %s to ", total.text);
      if (clients.departed != 0) {
        text.write(u"%u of ", clients.stayed);
      }
      const uint32_t counted = clients.departed != 0 ? clients.ready : clients.stayed;
      text.write(u"%u %s in %s (%.1f MiB/s)", counted, clientsWord(counted), took.text,
                 rate / BytesPerMebibyte);
      break;
    }
    case Verdict::Stopped:
      text.write(u"Multicast stopped by the operator after %s of %s (%s)", sent.text, total.text, took.text);
      break;
    case Verdict::Failed:
      text.write(u"Multicast failed after %s of %s (%s): %hs (result %u)", sent.text, total.text, took.text,
                 resultReason(figures.result, figures.stopAsked), codeOf(figures.result));
      break;
  }
  addDepartures(text, clients);
  text.write(u".");
}

}  // namespace brantis
