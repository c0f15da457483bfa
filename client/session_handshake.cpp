/*
 * Takes a receiver from a session name to an opened target: a look-up over UDP, then a control
 * connection for the session information, the authentication and the size requests, with the group
 * socket opened in between. The steps hand results on through SessionState: packet size and group
 * address, image size, target, and the deadline for a busy server. Requests go through
 * session.exchange() with a predicate that tells which replies end the wait, and a multicast in
 * progress is met by pausing and asking again. A step gives an exit status, and runHandshake()
 * goes on only while that is ExitSuccess.
 */
#include "client/session_handshake.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/client_checks.h"
#include "client/device_use.h"
#include "client/image_size_search.h"
#include "client/manifest_fetch.h"
#include "client/seconds_text.h"
#include "client/session_lookup.h"
#include "client/target_preparation.h"
#include "protocol/byte_order.h"
#include "protocol/client_digest.h"
#include "protocol/datagrams.h"

namespace brantis {

namespace {

// The predicate and the branches in requestSessionInformation() belong together: a status let
// through here without a branch there would be parsed as session information.
bool answersSessionInformation(const ServerMessage& message) {
  return message.type == MsgSessionInformation || isStatus(message, StatusNoSuchSession) ||
         isStatus(message, StatusRefused) || isStatus(message, StatusMulticastInProgress);
}

// authenticate() handles the first two by name and takes whatever is left for a multicast in
// progress, so a status added here needs its own branch there.
bool answersAuthentication(const ServerMessage& message) {
  return isStatus(message, StatusAccepted) || isStatus(message, StatusRefused) ||
         isStatus(message, StatusMulticastInProgress);
}

// Any data reply ends the wait, a wrong one as a failure, as does a refusal.
bool answersProbe(const ServerMessage& message) {
  return message.type == MsgData || isStatus(message, StatusDataUnavailable) ||
         isStatus(message, StatusRefused);
}

// What to do about a look-up that cannot be sent.
const char* sendAdvice(int error, bool broadcast) {
  // The cases are errno values from sendto(). Only a broadcast look-up is advised to name the
  // server, since otherwise an address was already given.
  switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return broadcast ? "no route to the broadcast address; check the network link or give --server ADDRESS"
                       : "no route to the server's address; check the network link and the --server address";
    case EACCES:
    case EPERM:
      return "the system refuses to send it; check the firewall's rules for UDP";
    default:
      return broadcast ? "check the network set-up, or give --server ADDRESS" : "check the network set-up";
  }
}

// The context behind both look-up callbacks. It lives on lookUp()'s stack, so the pointer in
// LookupSends is good only until that function returns.
struct LookupTeller {
  SessionState* session;
  bool broadcast;
};

// Called from within the look-up loop, with the time as a whole number of progress intervals. The
// division drops part seconds: 2500 ms is shown as 2 s.
void tellWaiting(void* context, uint64_t waitedMs) {
  const auto& teller = *static_cast<LookupTeller*>(context);
  teller.session->say(MessageKind::Info, "looking for session \"%s\"... %llu s", teller.session->shownName(),
                      static_cast<unsigned long long>(waitedMs / 1000));
}

// The error counts only for news of a failure: when look-ups go out again the send has just
// succeeded and the error is 0. SendNews::None does not get this far, as lookUpSession() filters
// it out.
void tellSendNews(void* context, SendNews news, int error) {
  const auto& teller = *static_cast<LookupTeller*>(context);
  if (news == SendNews::GoingOut) {
    teller.session->say(MessageKind::Info, "the look-up can be sent again");
    return;
  }
  teller.session->say(MessageKind::Warning, "the look-up cannot be sent: %s (%s); trying again",
                      strerror(error), sendAdvice(error, teller.broadcast));
}

ExitStatus lookUp(SessionState& session, sockaddr_in* server) {
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  // The address setting is already in network byte order and is copied as it is, while the port is
  // in host order and needs htons().
  resolver.sin_addr.s_addr = session.settings.serverAddress;
  resolver.sin_port = htons(session.settings.resolverPort);
  const bool broadcast = session.settings.serverAddress == htonl(INADDR_BROADCAST);
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &resolver.sin_addr, address, sizeof(address));
  // The two inserted texts join up to "by broadcast, port N" or "at ADDRESS port N".
  session.say(MessageKind::Info, "looking for session \"%s\" %s%s port %u", session.shownName(),
              broadcast ? "by broadcast" : "at ", broadcast ? "," : address, session.settings.resolverPort);
  LookupTeller teller{&session, broadcast};
  // Declared out here because its watch is read again after the look-up, to explain why sends
  // failed.
  LookupSends sends;
  sends.tell = &tellSendNews;
  sends.waiting = &tellWaiting;
  sends.context = &teller;
  const uint32_t limitMs = session.settings.lookupTimeoutMs;
  switch (lookUpSession(session.settings.sessionName, resolver, limitMs, session.settings.cancel, &sends,
                        server)) {
    case LookupStatus::Answered:
      return ExitSuccess;
    case LookupStatus::Cancelled:
      return ExitInterrupted;
    case LookupStatus::Failed:
      session.say(MessageKind::Error, "cannot send the look-up for session \"%s\": %s", session.shownName(),
                  strerror(errno));
      return ExitFailure;
    case LookupStatus::NotSent: {
      // Nothing went out, so no server could have answered: say why instead.
      const int error = sends.watch.lastError();
      session.say(MessageKind::Error, "no look-up for session \"%s\" could be sent within %s s: %s (%s)",
                  session.shownName(), secondsText(limitMs).text, strerror(error),
                  sendAdvice(error, broadcast));
      return ExitNoSuchSession;
    }
    case LookupStatus::TimedOut:
      break;
  }
  // At least one look-up went out in this case, since none at all is NotSent. A last error other
  // than 0 adds the closing clause; otherwise both trailing texts are empty.
  const int lastError = sends.watch.lastError();
  session.say(MessageKind::Error,
              "no server answered for session \"%s\" within %s s; check the name, that the server runs, "
              "and its resolver port (or name the server with --server)%s%s",
              session.shownName(), secondsText(limitMs).text,
              lastError != 0 ? "; the last look-ups could not be sent: " : "",
              lastError != 0 ? strerror(lastError) : "");
  return ExitNoSuchSession;
}

// Opens the control connection that the later requests use. The error is connectTo()'s return
// value and goes to strerror() directly; errno is not consulted.
ExitStatus connect(SessionState& session, const sockaddr_in& server) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &server.sin_addr, address, sizeof(address));
  sockaddr_storage target{};
  std::memcpy(&target, &server, sizeof(server));
  const int error = session.connection.connectTo(target, session.settings.timeoutMs);
  if (error != 0) {
    session.say(MessageKind::Error, "cannot connect to the server at %s port %u: %s", address,
                ntohs(server.sin_port), strerror(error));
    return ExitServerGone;
  }
  session.say(MessageKind::Info, "connected to %s port %u", address, ntohs(server.sin_port));
  return ExitSuccess;
}

// Sends one unchanged request until the server gives something other than "multicast in progress".
// A good reply fills in the packet size and the group address, which joinGroup() needs, and is
// acknowledged before the function returns.
ExitStatus requestSessionInformation(SessionState& session) {
  uint8_t request[MaxClientMessage];
  const uint32_t requestLength = buildSessionInfoRequest(request, session.settings.sessionName);
  if (requestLength == 0) {
    session.say(MessageKind::Error, "the session name is longer than %u bytes", MaxSessionName);
    return ExitUsage;
  }
  // Set once, ahead of the loop, so that retries do not extend it. authenticate() checks the same
  // deadline without setting it anew, so both steps draw on one allowance of busyTimeoutMs.
  session.busyDeadline = after(session.settings.busyTimeoutMs);
  for (;;) {
    ServerMessage message;
    const Next next = session.exchange(request, requestLength, &answersSessionInformation, &message);
    if (next == Next::Cancelled) return ExitInterrupted;
    if (next == Next::Gone) return session.gone("asking for the session information");
    if (next == Next::TimedOut) {
      session.say(MessageKind::Error, "the server did not send the session information within %s s",
                  secondsText(session.settings.timeoutMs).text);
      return ExitServerGone;
    }
    if (isStatus(message, StatusNoSuchSession)) {
      session.say(MessageKind::Error, "the server has no session named \"%s\"", session.shownName());
      return ExitNoSuchSession;
    }
    if (isStatus(message, StatusRefused)) {
      session.say(MessageKind::Error, "the server refused the session information request");
      return ExitRefused;
    }
    if (isStatus(message, StatusMulticastInProgress)) {
      if (session.busyTimedOut()) return ExitTimedOut;
      // The notice is given once, however many retries follow; the flag is kept in the session and
      // not in the loop.
      if (!session.busyWaitSaid) {
        session.say(MessageKind::Info, "a multicast is in progress on the server; waiting for it to end");
        session.busyWaitSaid = true;
      }
      // A pause that returns false was cut short by cancellation, so it ends the step as
      // interrupted and not as a timeout.
      if (!session.pause(RetryMs)) return ExitInterrupted;
      continue;
    }
    // The length is tested first, so that the fixed fields can be read and the index of the last
    // byte is valid. That last byte has to be the zero that ends the address text.
    if (message.length < MinSessionInformation || message.bytes[message.length - 1] != 0) {
      session.say(MessageKind::Error, "the server's session information is malformed");
      return ExitServerGone;
    }
    // Little-endian fields: the packet size in bytes 2 to 5, the port in bytes 6 and 7, then the
    // address text from byte 8.
    session.packetSize = readLe32(message.bytes + 2);
    const uint16_t port = readLe16(message.bytes + 6);
    char text[MaxAddressText + 1];
    // The 9 is the 8 bytes before the text plus its closing zero: a message of 20 bytes has 11
    // characters of text. A longer text is cut to MaxAddressText, which leaves room in the buffer
    // for the zero added below. MinSessionInformation must stay at 9 or more, or the unsigned
    // subtraction could wrap.
    const uint32_t textLength = message.length - 9 < MaxAddressText ? message.length - 9 : MaxAddressText;
    std::memcpy(text, message.bytes + 8, textLength);
    text[textLength] = 0;
    session.report.packetSize = session.packetSize;
    // The size comes from the network and is kept for the whole session, so it is bounded before
    // the group is joined. The report already holds it, so a refused size still shows there.
    if (session.packetSize < MinPacketSize || session.packetSize > MaxPacketSize) {
      session.say(MessageKind::Error, "the session's packet size %u cannot be received (it must be 9 to %u)",
                  session.packetSize, MaxPacketSize);
      return ExitFailure;
    }
    session.groupAddress.sin_family = AF_INET;
    session.groupAddress.sin_port = htons(port);
    // inet_pton() returns 1 only for a dotted IPv4 address, so a host name, an IPv6 address or a
    // text cut short to something incomplete ends here. Port 0 cannot be received on and is
    // refused as well.
    if (port == 0 || inet_pton(AF_INET, text, &session.groupAddress.sin_addr) != 1) {
      session.say(MessageKind::Error,
                  "the session's multicast address \"%s\" port %u is not a usable IPv4 group", text, port);
      return ExitFailure;
    }
    // Sent only after the packet size and the group have passed their checks, so the server gets
    // no acknowledgement for a session this receiver cannot take.
    if (!session.sendSimple(MsgAcknowledge)) {
      return session.gone("acknowledging the session information");
    }
    session.say(MessageKind::Info, "session \"%s\": group %s port %u, packet size %u", session.shownName(),
                text, port, session.packetSize);
    return ExitSuccess;
  }
}

// Opens the group socket on the interface that carries the control connection. On a machine with
// several networks, a choice left to the system could fall on a link the server does not send to.
// If the local address is not IPv4, INADDR_ANY stays and the system chooses.
ExitStatus joinGroup(SessionState& session) {
  in_addr interfaceAddress{};
  interfaceAddress.s_addr = htonl(INADDR_ANY);
  sockaddr_storage local = session.connection.localAddress();
  if (local.ss_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &local, sizeof(ipv4));
    interfaceAddress = ipv4.sin_addr;
  }
  const ExitStatus checked = checkGroupJoin(session, interfaceAddress);
  if (checked != ExitSuccess) {
    return checked;
  }
  // openGroupSocket() sets this to the name of the step that failed, which the error message shows
  // beside the system's reason.
  const char* step = "";
  const int error = openGroupSocket(session.groupAddress, interfaceAddress, &session.group, &step);
  if (error != 0) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &session.groupAddress.sin_addr, address, sizeof(address));
    session.say(MessageKind::Error, "cannot receive the group %s port %u (%s): %s", address,
                ntohs(session.groupAddress.sin_port), step, strerror(error));
    return ExitFailure;
  }
  session.report.receiveBuffer = session.group.receiveBuffer;
  // A small buffer is worth a warning but does not end the session. It is left out when
  // checkReceiveLimit() has already warned at the start of the handshake. The message divides by
  // 1024 for KiB, but gives the sysctl value undivided because that setting is in bytes.
  if (session.group.receiveBuffer < SmallReceiveBuffer && !session.receiveLimitWarned) {
    session.say(
        MessageKind::Warning,
        "the system granted a receive buffer of only %d KiB (asked for %d KiB), so bursts may be lost; "
        "raise net.core.rmem_max (sysctl -w net.core.rmem_max=%d) or run as root",
        session.group.receiveBuffer / 1024, WantedReceiveBuffer / 1024, WantedReceiveBuffer);
  }
  return ExitSuccess;
}

// Proves the password by a digest that also takes in the connection's local address, so connect()
// must have succeeded first. The request is built once and sent again unchanged while a multicast
// is in progress.
ExitStatus authenticate(SessionState& session) {
  uint8_t digest[Md5DigestSize];
  if (!computeClientDigest(session.settings.password, session.connection.localAddress(), digest)) {
    session.say(MessageKind::Error, "the control connection has an address of an unknown kind");
    return ExitFailure;
  }
  uint8_t request[MaxClientMessage];
  // Any mode other than Validate is announced to the server as a restore.
  const uint8_t operation =
      session.settings.mode == TargetMode::Validate ? OperationValidate : OperationRestore;
  const uint32_t requestLength = buildAuthenticate(request, digest, operation, session.settings.program);
  // The request has its copy by now. A plain memset() of an array that is not read again may be
  // dropped by the compiler; explicit_bzero() is not.
  explicit_bzero(digest, sizeof(digest));
  for (;;) {
    ServerMessage message;
    const Next next = session.exchange(request, requestLength, &answersAuthentication, &message);
    if (next == Next::Cancelled) return ExitInterrupted;
    if (next == Next::Gone) return session.gone("authenticating");
    if (next == Next::TimedOut) {
      session.say(MessageKind::Error, "the server did not answer the authentication within %s s",
                  secondsText(session.settings.timeoutMs).text);
      return ExitServerGone;
    }
    if (isStatus(message, StatusAccepted)) {
      return ExitSuccess;
    }
    // The wire has one refusal for every reason, so say what it can mean: a right password
    // is refused the same way while the server holds this address back after failed attempts.
    if (isStatus(message, StatusRefused)) {
      session.say(MessageKind::Error,
                  "the server refused the authentication: wrong password, or this machine is held back "
                  "for a few seconds after failed attempts");
      return ExitRefused;
    }
    // Only "multicast in progress" is left here, as answersAuthentication() lets no other reply
    // through. The deadline is the one set by requestSessionInformation().
    if (session.busyTimedOut()) return ExitTimedOut;
    if (!session.pause(RetryMs)) return ExitInterrupted;
  }
}

// One step of the size search: a one-byte data request at `position`.
ProbeAnswer probe(void* context, uint64_t position) {
  // findImageSize() hands back the context it was given, which learnImageSize() sets to the
  // session.
  auto& session = *static_cast<SessionState*>(context);
  uint8_t request[DataRequestLength];
  ServerMessage message;
  const Next next =
      session.exchange(request, buildDataRequest(request, position, 1), &answersProbe, &message);
  if (next != Next::Message) {
    // ProbeAnswer::Failed cannot tell a lost or silent server from a senseless reply, so the flag
    // keeps the difference for learnImageSize(). Cancellation leaves it false.
    session.probeGone = next != Next::Cancelled;
    return ProbeAnswer::Failed;
  }
  // Present needs exactly one data byte after the header and the requested position echoed at byte
  // 4. A reply for another position would otherwise steer the size search wrong.
  if (message.type == MsgData && message.length == DataReplyHeader + 1 &&
      readLe64(message.bytes + 4) == position) {
    return ProbeAnswer::Present;
  }
  // Unavailable data is the normal answer at or past the image's end and guides the search; a
  // refusal or a data reply of the wrong shape ends it.
  return isStatus(message, StatusDataUnavailable) ? ProbeAnswer::PastEnd : ProbeAnswer::Failed;
}

// Finds the size by probing positions, then sizes the set of held ranges to match.
ExitStatus learnImageSize(SessionState& session) {
  if (!findImageSize(&probe, &session, &session.imageSize)) {
    // Cancellation is asked about first, so that a user's interrupt is not reported as a fault of
    // the server.
    if (session.cancelled()) return ExitInterrupted;
    if (session.probeGone) return session.gone("learning the image size");
    session.say(MessageKind::Error, "the server's answers to the size requests make no sense");
    return ExitServerGone;
  }
  session.report.imageSize = session.imageSize;
  session.held.ranges.reset(session.imageSize);
  // An image of 0 bytes is a warning only: the handshake continues with size 0.
  if (session.imageSize == 0) {
    session.say(MessageKind::Warning,
                "the server has no data at position 0: its image is empty or cannot be read");
  }
  session.say(MessageKind::Info, "the image holds %llu bytes",
              static_cast<unsigned long long>(session.imageSize));
  return ExitSuccess;
}

// Opens the target for the image size found earlier and turns failures into messages. There are
// two channels: a system error number, and, when that is 0, a TargetProblem about what was opened.
ExitStatus openTarget(SessionState& session) {
  TargetProblem problem = TargetProblem::None;
  const int error = session.target.open(session.settings.target, session.settings.mode, session.imageSize,
                                        &problem, targetFillOf(session));
  struct stat status;
  // Only a busy block device gets the description of its use; if stat() fails or the path is
  // something else, the general message below reports the error. The order of the tests matters,
  // as status is filled only once stat() has succeeded.
  if (error == EBUSY && stat(session.settings.target, &status) == 0 && S_ISBLK(status.st_mode)) {
    char use[2 * MountTextBytes + 64];
    describeDeviceUse(status.st_rdev, use, sizeof(use));
    session.say(MessageKind::Error, "%s is in use: %s%s", session.settings.target, use,
                session.settings.delta ? " (--delta needs it to itself too)" : "");
    return ExitTargetError;
  }
  if (error != 0) {
    const bool kept = error == ENOENT && targetFillOf(session) == TargetFill::Keep;
    session.say(MessageKind::Error, "cannot open %s for %s: %s%s", session.settings.target,
                session.settings.mode == TargetMode::Restore ? "writing" : "reading", strerror(error),
                kept ? "; --delta needs a TARGET that holds the image (restore without --delta)" : "");
    return ExitTargetError;
  }
  switch (problem) {
    case TargetProblem::None:
      return ExitSuccess;
    case TargetProblem::NotUsable:
      session.say(MessageKind::Error, "%s is neither a regular file nor a block device",
                  session.settings.target);
      return ExitTargetError;
    case TargetProblem::TooSmall:
      session.say(
          MessageKind::Error, "%s holds %llu bytes, too few for the image of %llu bytes%s",
          session.settings.target, static_cast<unsigned long long>(session.target.targetSize()),
          static_cast<unsigned long long>(session.imageSize),
          targetFillOf(session) == TargetFill::Keep
              ? "; --delta keeps TARGET's blocks and needs one that holds the whole image (it was left "
                "as it was; restore without --delta)"
              : "");
      return ExitTargetError;
    case TargetProblem::SizeDiffers:
      session.say(MessageKind::Error, "%s differs from the image: it holds %llu bytes, the image %llu",
                  session.settings.target, static_cast<unsigned long long>(session.target.targetSize()),
                  static_cast<unsigned long long>(session.imageSize));
      // A different size is a result of the comparison, so it gets the mismatch status and not the
      // one for an unusable target.
      return ExitMismatch;
  }
  // Reached only if problem holds a value outside the cases above. With no default in the switch,
  // compilers can warn when a new TargetProblem is not handled.
  return ExitTargetError;
}
}  // namespace

ExitStatus runHandshake(SessionState& session) {
  sockaddr_in server{};
  // Runs before the look-up and keeps its answer, so that joinGroup() does not warn about the
  // receive buffer a second time.
  session.receiveLimitWarned = checkReceiveLimit(session);
  ExitStatus status = lookUp(session, &server);
  // The order is fixed by what each step needs: the connection needs the address found, the group
  // needs the session information and the connection's local address, and the target needs the
  // image size.
  if (status == ExitSuccess) status = connect(session, server);
  if (status == ExitSuccess) status = requestSessionInformation(session);
  if (status == ExitSuccess) status = joinGroup(session);
  if (status == ExitSuccess) status = authenticate(session);
  if (status == ExitSuccess) status = learnImageSize(session);
  if (status == ExitSuccess) status = fetchManifest(session);
  if (status == ExitSuccess) status = checkTargetRoom(session);
  if (status == ExitSuccess) status = openTarget(session);
  if (status == ExitSuccess) status = prepareTarget(session);
  return status;
}

}  // namespace brantis
