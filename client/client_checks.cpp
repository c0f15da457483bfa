/*
 * Gathers facts from the kernel and the file system, judges them against what the session needs
 * and says the problems through the session. The receive limit and the group go through a
 * FindingList, which sayFindings renders in UTF-16, encodes as UTF-8 and says; the target's room
 * is judged and worded without one. The checks read the session's fields, so the group address
 * must be set before the group check, and the image size and the map of zero blocks before the
 * room check.
 */
#include "client/client_checks.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "client/block_runs.h"
#include "client/group_socket.h"
#include "client/session_state.h"
#include "platform/network_facts.h"
#include "support/format_bounded.h"
#include "support/network_findings.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

// A UTF-16 unit takes at most three bytes in UTF-8 (a surrogate pair takes four for its two
// units), so a full finding text fits.
constexpr int32_t LineBytes = static_cast<int32_t>(FindingTextCapacity * 3);

// Says every finding that is not Ok; the number of blocking ones (one when memory ran out).
uint32_t sayFindings(SessionState& session, const FindingList& findings) {
  auto* line = new (std::nothrow) char16_t[FindingTextCapacity];
  auto* encoded = new (std::nothrow) char[LineBytes];
  if (line == nullptr || encoded == nullptr) {
    delete[] line;
    delete[] encoded;
    session.say(MessageKind::Error, "out of memory while checking");
    return 1;
  }
  for (uint32_t i = 0; i < findings.count(); ++i) {
    if (findings[i].severity == FindingSeverity::Ok) {
      continue;
    }
    renderFinding(findings[i], line, FindingTextCapacity);
    // A finding that encodes to nothing is not said, but it still counts in the result when it is
    // blocking.
    if (encodeUtf8(encoded, LineBytes, line, -1) > 0) {
      session.say(
          findings[i].severity == FindingSeverity::Warning ? MessageKind::Warning : MessageKind::Error, "%s",
          encoded);
    }
  }
  delete[] line;
  delete[] encoded;
  return findings.countOf(FindingSeverity::Blocking);
}

}  // namespace

bool checkReceiveLimit(SessionState& session) {
  uint64_t limit = 0;
  // The order matters: the limit is judged only once it was read, and a limit that cannot be read
  // gives no warning.
  if (geteuid() == 0 || readKernelNumber(ReceiveBufferLimitPath, &limit) != 0 ||
      judgeBufferLimit(limit, WantedReceiveBuffer) == FindingSeverity::Ok) {
    return false;
  }
  auto* findings = new (std::nothrow) FindingList;
  // The check only warns, so running out of memory here drops the warning and lets the session go
  // on.
  if (findings == nullptr) {
    return false;
  }
  noteBufferLimit(
      *findings, "net.core.rmem_max", 0, limit, WantedReceiveBuffer, u"the group socket",
      u"a burst of datagrams at line rate may overflow the smaller buffer and be lost (and recast)");
  sayFindings(session, *findings);
  delete findings;
  return true;
}

ExitStatus checkGroupJoin(SessionState& session, in_addr interfaceAddress) {
  const sockaddr_in& group = session.groupAddress;
  if (!IN_MULTICAST(ntohl(group.sin_addr.s_addr))) {
    return ExitSuccess;
  }
  auto* findings = new (std::nothrow) FindingList;
  if (findings == nullptr) {
    session.say(MessageKind::Error, "out of memory while checking the group");
    return ExitFailure;
  }
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &group.sin_addr, address, sizeof(address));
  char16_t shown[INET_ADDRSTRLEN];
  formatBounded(shown, INET_ADDRSTRLEN, u"%hs", address);
  // Without an interface address the kernel picks the interface by its route to the group, so the
  // route is what gets judged; with one, the interface holding that address is.
  if (interfaceAddress.s_addr == htonl(INADDR_ANY)) {
    sockaddr_storage destination{};
    std::memcpy(&destination, &group, sizeof(group));
    RouteFacts route;
    const int error = lookUpRoute(destination, &route);
    noteGroupRoute(*findings, shown, AF_INET, error, route, true,
                   u"the control connection names no IPv4 interface to join it on, so the join fails");
  } else {
    InterfaceFacts carrier;
    if (findInterfaceOfAddress(interfaceAddress, &carrier)) {
      noteCarrier(*findings, shown, carrier);
    }
  }
  const uint32_t blocking = sayFindings(session, *findings);
  delete findings;
  return blocking == 0 ? ExitSuccess : ExitFailure;
}

// What the file already takes counts as room, because the restore overwrites it: 30 bytes free and
// 20 allocated hold an image of 45, not one of 55. A sum that wraps past 64 bits is smaller than
// freeBytes and counts as enough.
FindingSeverity judgeTargetRoom(const StorageFacts& facts, uint64_t imageSize) {
  if (facts.exists && !facts.regularFile) {
    return FindingSeverity::Ok;
  }
  if (!facts.writable) {
    return FindingSeverity::Blocking;
  }
  const uint64_t room = facts.freeBytes + facts.allocatedBytes;
  return room < facts.freeBytes || room >= imageSize ? FindingSeverity::Ok : FindingSeverity::Blocking;
}

ExitStatus checkTargetRoom(SessionState& session) {
  StorageFacts facts;
  const char* target = session.settings.target;
  // A folder that is not there, or a name that cannot be looked up, is reported by the open.
  // The blocks of zeros stay holes: only the others take room.
  const uint64_t needed = session.blockZeros != nullptr && !session.settings.delta
                              ? session.imageSize - markedBytes(session.blockZeros, session.imageSize)
                              : session.imageSize;
  if (session.settings.mode != TargetMode::Restore || queryStorage(target, &facts) != 0 ||
      judgeTargetRoom(facts, needed) == FindingSeverity::Ok) {
    return ExitSuccess;
  }
  if (!facts.writable) {
    session.say(MessageKind::Error,
                "%s cannot be written: no permission to %s. Fix: restore to a TARGET this user may write, or "
                "run as one who may write it",
                target, facts.exists ? "write the file" : "create a file in its folder");
  } else {
    // The subtraction cannot wrap: a writable target gets here only when its room is below what is
    // needed. With 55 needed, 30 free and 20 allocated, it asks for 5 more.
    session.say(MessageKind::Error,
                "%s has room for %llu bytes, the image needs %llu: the restore would stop when the file "
                "system is full. Fix: free %llu bytes there, or restore to another TARGET",
                target, static_cast<unsigned long long>(facts.freeBytes + facts.allocatedBytes),
                static_cast<unsigned long long>(needed),
                static_cast<unsigned long long>(needed - facts.freeBytes - facts.allocatedBytes));
  }
  return ExitTargetError;
}

}  // namespace brantis
