#include "ui/window/server_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/memory.h"
#include "support/format_bounded.h"
#include "support/text_appender.h"
#include "support/text_conversion.h"

namespace brantis {

namespace {

// Room for the longest IPv6 text with a scope number, as the system writes addresses.
constexpr uint32_t AddressTextCapacity = 64;

bool isUp(unsigned int flags) { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

bool sameName(const ifaddrs* left, const ifaddrs* right) {
  return left->ifa_name != nullptr && right->ifa_name != nullptr &&
         std::strcmp(left->ifa_name, right->ifa_name) == 0;
}

// Whether an earlier entry of the list belongs to the same adapter: the adapter was listed there.
bool listedBefore(const ifaddrs* list, const ifaddrs* entry) {
  for (const ifaddrs* earlier = list; earlier != entry; earlier = earlier->ifa_next) {
    if (sameName(earlier, entry)) {
      return true;
    }
  }
  return false;
}

// The address in the system's numeric text form: dotted IPv4, or IPv6 with "%scope" for a
// scoped address. False for other families and for addresses that do not convert.
bool addressText(const sockaddr* address, char (&text)[AddressTextCapacity]) {
  if (address == nullptr) {
    return false;
  }
  if (address->sa_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    return inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text) != nullptr;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, address, sizeof ipv6);
    if (inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text) == nullptr) {
      return false;
    }
    if (ipv6.sin6_scope_id != 0) {
      const size_t length = std::strlen(text);
      const int written = snprintf(text + length, sizeof text - length, "%%%u", ipv6.sin6_scope_id);
      return written > 0 && static_cast<size_t>(written) < sizeof text - length;
    }
    return true;
  }
  return false;
}

void writeAdapter(TextAppender& writer, const ifaddrs* first, bool firstWritten) {
  char16_t* name = newWide(Utf8CodePage, first->ifa_name);
  writer.write(u"%s%s:\n", firstWritten ? u"" : u"\n", name == nullptr ? u"" : name);
  release(name);
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    char text[AddressTextCapacity];
    if (sameName(entry, first) && addressText(entry->ifa_addr, text)) {
      writer.write(u"    \u00BB %hs\n", text);
    }
  }
}

}  // namespace

void formatAddressList(const ifaddrs* list, char16_t* buffer, uint32_t capacity) {
  TextAppender writer(buffer, capacity);
  bool written = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || !isUp(entry->ifa_flags) || listedBefore(list, entry)) {
      continue;
    }
    writeAdapter(writer, entry, !written);
    written = true;
  }
}

void listServerAddresses(char16_t* buffer, uint32_t capacity) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const int error = errno;
    formatBounded(buffer, capacity, u"Unable list list addresses (%d)\n", error);
    return;
  }
  formatAddressList(list, buffer, capacity);
  freeifaddrs(list);
}

}  // namespace brantis
