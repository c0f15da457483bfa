#include "client/client_session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/control_connection.h"
#include "client/group_socket.h"
#include "client/held_ranges.h"
#include "client/image_size_search.h"
#include "client/image_writer.h"
#include "client/pass_tracker.h"
#include "client/received_datagram.h"
#include "client/session_lookup.h"
#include "client/write_ring.h"
#include "platform/clock.h"
#include "protocol/byte_order.h"
#include "protocol/client_digest.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "protocol/multicast_result.h"
#include "support/memory.h"

namespace brantis {

namespace {

constexpr uint64_t TicksPerMs = CounterFrequency / 1000;
// Between requests the server refused because a multicast runs.
constexpr uint32_t RetryMs = 1000;
// How long the receive thread gets to empty its socket before holes are counted.
constexpr uint32_t DrainWaitMs = 1000;
// Waits are cut into slices this long, so that a cancel is seen soon.
constexpr uint32_t SliceMs = 100;
// Data requests sent ahead of their replies while fetching over the connection.
constexpr uint32_t FetchesInFlight = 8;
constexpr uint32_t RecastRequestsPerSend = 64;
constexpr uint32_t MaxUdpPayload = 65507;
// The receive thread reports Busy with the ring this full, and Not busy once it is this empty.
constexpr uint32_t HighWaterPercent = 75;
constexpr uint32_t LowWaterPercent = 25;
constexpr uint32_t RingBytes = 32u << 20;
constexpr uint32_t MinRingEntries = 16;

uint64_t now() { return readCounter(); }

uint64_t after(uint32_t milliseconds) { return now() + static_cast<uint64_t>(milliseconds) * TicksPerMs; }

double secondsSince(uint64_t start) { return static_cast<double>(now() - start) / CounterFrequency; }

enum class Next : uint8_t { Message, TimedOut, Gone, Cancelled };

bool isStatus(const ServerMessage& message, uint8_t code) {
  return message.length == SimpleMessageLength && message.type == code;
}

class Session {
 public:
  Session(const ClientSettings& settings, SessionReport* report) : settings_(settings), report_(*report) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ExitStatus run();

 private:
  void say(MessageKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool cancelled() const { return settings_.cancel != nullptr && settings_.cancel->load(); }
  const char* shownName() const {
    return settings_.displayName != nullptr ? settings_.displayName : settings_.sessionName;
  }
  // Sleeps, watching for a cancel; false when cancelled.
  bool pause(uint32_t milliseconds);
  bool sendSimple(uint8_t type);
  // The next server message before the deadline.
  Next nextMessage(uint64_t deadline, ServerMessage* message);
  ExitStatus gone(const char* doing);

  ExitStatus lookUp(sockaddr_in* server);
  ExitStatus connect(const sockaddr_in& server);
  ExitStatus requestSessionInformation();
  ExitStatus joinGroup();
  ExitStatus authenticate();
  ExitStatus learnImageSize();
  static ProbeAnswer probe(void* context, uint64_t position);
  ExitStatus openTarget();
  ExitStatus startThreads();
  static void reportBusy(void* context, bool busy);
  ExitStatus receiveMulticast();
  // Handles a message that may come at any time once Ready was sent; false with *status set
  // when the session cannot go on.
  bool handleMulticastMessage(const ServerMessage& message, ExitStatus* status);
  bool answerInstructions(uint32_t sequence);
  bool sendReady();
  // Settles a pending Ready by the replies to it; false with *status set on a failure.
  bool confirmReady(const ServerMessage& message, ExitStatus* status);
  bool handleGroupEvents(ExitStatus* status);
  // Recasts what is missing in `pass`, round by round; false with *status set on a failure.
  bool recastPass(const ByteRange& pass, ExitStatus* status);
  uint32_t listRecasts(const ByteRange& pass);
  // The image bytes held so far, under the held ranges' lock.
  uint64_t heldBytes();
  // The multicast went on: data came, or the server moved to another step.
  void advanced() { lastAdvance_ = now(); }
  // True, with the reason said, when the multicast brought nothing new for longer than the
  // stall limit; data counts by what the receive thread took, and our own Busy hold is no stall.
  bool stalled(uint64_t current);
  ExitStatus finish();
  ExitStatus fetchHoles();
  void noteProgress(bool force);

  const ClientSettings& settings_;
  SessionReport& report_;
  ControlConnection connection_;
  GroupSocket group_;
  sockaddr_in groupAddress_{};
  uint32_t packetSize_ = 0;
  uint64_t imageSize_ = 0;
  bool probeGone_ = false;
  SharedHeldRanges held_;
  WriteRing ring_;
  ImageTarget target_;
  PassTracker passes_;
  uint64_t* recastPositions_ = nullptr;
  uint64_t readyTime_ = 0;
  uint64_t lastProgress_ = 0;
  bool multicastSeen_ = false;
  uint64_t lastAdvance_ = 0;
  uint64_t dataSeen_ = 0;
  bool finished_ = false;
  bool busyWaitSaid_ = false;
  // The server answers a refused Ready with 131 and a taken one not at all; sendReady
  // follows each Ready with a marker request whose reply settles which it was.
  enum class ReadyState : uint8_t { Confirming, Ready, Refused };
  ReadyState ready_ = ReadyState::Confirming;
  bool readyRefusedSeen_ = false;
  uint64_t readyRetryAt_ = 0;
  uint64_t busyDeadline_ = 0;
  // Declared last: destroyed first, so their threads end before what they use goes.
  ImageWriter writer_;
  DatagramReceiver receiver_;
};

Session::~Session() {
  receiver_.stop();
  writer_.stop();
  if (group_.socket != InvalidSocket) {
    closeSocket(group_.socket);
  }
  release(recastPositions_);
}

void Session::say(MessageKind kind, const char* format, ...) {
  if (settings_.messages == nullptr) {
    return;
  }
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  settings_.messages(settings_.messageContext, kind, text);
}

bool Session::pause(uint32_t milliseconds) {
  const uint64_t deadline = after(milliseconds);
  while (!cancelled()) {
    const uint64_t current = now();
    if (current >= deadline) {
      return true;
    }
    const uint64_t left = (deadline - current) / TicksPerMs + 1;
    sleepMilliseconds(left < SliceMs ? static_cast<uint32_t>(left) : SliceMs);
  }
  return false;
}

bool Session::sendSimple(uint8_t type) {
  uint8_t message[SimpleMessageLength];
  return connection_.send(message, buildSimpleClientMessage(message, type));
}

Next Session::nextMessage(uint64_t deadline, ServerMessage* message) {
  for (;;) {
    if (cancelled()) {
      return Next::Cancelled;
    }
    const uint64_t current = now();
    const uint64_t left = current >= deadline ? 0 : (deadline - current + TicksPerMs - 1) / TicksPerMs;
    const ReadStatus status =
        connection_.receive(static_cast<int32_t>(left < SliceMs ? left : SliceMs), message);
    if (status == ReadStatus::Message) {
      return Next::Message;
    }
    if (status == ReadStatus::Closed || status == ReadStatus::Garbled) {
      return Next::Gone;
    }
    if (left == 0) {
      return Next::TimedOut;
    }
  }
}

ExitStatus Session::gone(const char* doing) {
  say(MessageKind::Error, "the connection to the server was lost while %s", doing);
  return ExitServerGone;
}

ExitStatus Session::run() {
  if (settings_.sessionName == nullptr || settings_.target == nullptr) {
    say(MessageKind::Error, "no session name or no TARGET given");
    return ExitUsage;
  }
  sockaddr_in server{};
  ExitStatus status = lookUp(&server);
  if (status == ExitSuccess) status = connect(server);
  if (status == ExitSuccess) status = requestSessionInformation();
  if (status == ExitSuccess) status = joinGroup();
  if (status == ExitSuccess) status = authenticate();
  if (status == ExitSuccess) status = learnImageSize();
  if (status == ExitSuccess) status = openTarget();
  if (status == ExitSuccess) status = startThreads();
  if (status == ExitSuccess) status = receiveMulticast();
  if (status == ExitSuccess) status = finish();
  if (report_.transferStarted) {
    report_.seconds = secondsSince(readyTime_);
    {
      std::lock_guard<std::mutex> hold(held_.lock);
      report_.heldBytes = held_.ranges.heldBytes();
    }
    report_.counts = receiver_.counts();
    report_.recast = report_.counts.recastData;
    report_.mismatchedBytes = target_.mismatchedBytes();
    report_.firstMismatch = target_.firstMismatch();
  }
  return status;
}

ExitStatus Session::lookUp(sockaddr_in* server) {
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  resolver.sin_addr.s_addr = settings_.serverAddress;
  resolver.sin_port = htons(settings_.resolverPort);
  const bool broadcast = settings_.serverAddress == htonl(INADDR_BROADCAST);
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &resolver.sin_addr, address, sizeof(address));
  say(MessageKind::Info, "looking for session \"%s\" %s%s port %u", shownName(),
      broadcast ? "by broadcast" : "at ", broadcast ? "," : address, settings_.resolverPort);
  switch (lookUpSession(settings_.sessionName, resolver, settings_.timeoutMs, settings_.cancel, server)) {
    case LookupStatus::Answered:
      return ExitSuccess;
    case LookupStatus::Cancelled:
      return ExitInterrupted;
    case LookupStatus::Failed:
      say(MessageKind::Error, "cannot send the look-up for session \"%s\": %s", shownName(), strerror(errno));
      return ExitFailure;
    case LookupStatus::TimedOut:
      break;
  }
  say(MessageKind::Error,
      "no server answered for session \"%s\" within %u s; check the name, that the server runs, "
      "and its resolver port (or name the server with --server)",
      shownName(), settings_.timeoutMs / 1000);
  return ExitNoSuchSession;
}

ExitStatus Session::connect(const sockaddr_in& server) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &server.sin_addr, address, sizeof(address));
  sockaddr_storage target{};
  std::memcpy(&target, &server, sizeof(server));
  const int error = connection_.connectTo(target, settings_.timeoutMs);
  if (error != 0) {
    say(MessageKind::Error, "cannot connect to the server at %s port %u: %s", address, ntohs(server.sin_port),
        strerror(error));
    return ExitServerGone;
  }
  say(MessageKind::Info, "connected to %s port %u", address, ntohs(server.sin_port));
  return ExitSuccess;
}

ExitStatus Session::requestSessionInformation() {
  uint8_t request[MaxClientMessage];
  const uint32_t requestLength = buildSessionInfoRequest(request, settings_.sessionName);
  if (requestLength == 0) {
    say(MessageKind::Error, "the session name is longer than %u bytes", MaxSessionName);
    return ExitUsage;
  }
  busyDeadline_ = after(settings_.busyTimeoutMs);
  for (;;) {
    if (!connection_.send(request, requestLength)) {
      return gone("asking for the session information");
    }
    const uint64_t deadline = after(settings_.timeoutMs);
    ServerMessage message;
    for (;;) {
      const Next next = nextMessage(deadline, &message);
      if (next == Next::Cancelled) return ExitInterrupted;
      if (next == Next::Gone) return gone("asking for the session information");
      if (next == Next::TimedOut) {
        say(MessageKind::Error, "the server did not send the session information within %u s",
            settings_.timeoutMs / 1000);
        return ExitServerGone;
      }
      if (message.type == MsgSessionInformation || isStatus(message, StatusNoSuchSession) ||
          isStatus(message, StatusRefused) || isStatus(message, StatusMulticastInProgress)) {
        break;
      }
    }
    if (isStatus(message, StatusNoSuchSession)) {
      say(MessageKind::Error, "the server has no session named \"%s\"", shownName());
      return ExitNoSuchSession;
    }
    if (isStatus(message, StatusRefused)) {
      say(MessageKind::Error, "the server refused the session information request");
      return ExitRefused;
    }
    if (isStatus(message, StatusMulticastInProgress)) {
      if (now() >= busyDeadline_) {
        say(MessageKind::Error, "a multicast was still in progress after %u s; try again when it has ended",
            settings_.busyTimeoutMs / 1000);
        return ExitTimedOut;
      }
      if (!busyWaitSaid_) {
        say(MessageKind::Info, "a multicast is in progress on the server; waiting for it to end");
        busyWaitSaid_ = true;
      }
      if (!pause(RetryMs)) return ExitInterrupted;
      continue;
    }
    if (message.length < MinSessionInformation || message.bytes[message.length - 1] != 0) {
      say(MessageKind::Error, "the server's session information is malformed");
      return ExitServerGone;
    }
    packetSize_ = readLe32(message.bytes + 2);
    const uint16_t port = readLe16(message.bytes + 6);
    char text[MaxAddressText + 1];
    const uint32_t textLength = message.length - 9 < MaxAddressText ? message.length - 9 : MaxAddressText;
    std::memcpy(text, message.bytes + 8, textLength);
    text[textLength] = 0;
    report_.packetSize = packetSize_;
    if (packetSize_ < MinPacketSize || packetSize_ > MaxUdpPayload) {
      say(MessageKind::Error, "the session's packet size %u cannot be received (it must be 9 to %u)",
          packetSize_, MaxUdpPayload);
      return ExitFailure;
    }
    groupAddress_.sin_family = AF_INET;
    groupAddress_.sin_port = htons(port);
    if (port == 0 || inet_pton(AF_INET, text, &groupAddress_.sin_addr) != 1) {
      say(MessageKind::Error, "the session's multicast address \"%s\" port %u is not a usable IPv4 group",
          text, port);
      return ExitFailure;
    }
    if (!sendSimple(MsgAcknowledge)) {
      return gone("acknowledging the session information");
    }
    say(MessageKind::Info, "session \"%s\": group %s port %u, packet size %u", shownName(), text, port,
        packetSize_);
    return ExitSuccess;
  }
}

ExitStatus Session::joinGroup() {
  in_addr interfaceAddress{};
  interfaceAddress.s_addr = htonl(INADDR_ANY);
  sockaddr_storage local = connection_.localAddress();
  if (local.ss_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &local, sizeof(ipv4));
    interfaceAddress = ipv4.sin_addr;
  }
  const char* step = "";
  const int error = openGroupSocket(groupAddress_, interfaceAddress, &group_, &step);
  if (error != 0) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &groupAddress_.sin_addr, address, sizeof(address));
    say(MessageKind::Error, "cannot receive the group %s port %u (%s): %s", address,
        ntohs(groupAddress_.sin_port), step, strerror(error));
    return ExitFailure;
  }
  report_.receiveBuffer = group_.receiveBuffer;
  if (group_.receiveBuffer < SmallReceiveBuffer) {
    say(MessageKind::Warning,
        "the system granted a receive buffer of only %d KiB (asked for %d KiB), so bursts may be lost; "
        "raise net.core.rmem_max (sysctl -w net.core.rmem_max=%d) or run as root",
        group_.receiveBuffer / 1024, WantedReceiveBuffer / 1024, WantedReceiveBuffer);
  }
  return ExitSuccess;
}

ExitStatus Session::authenticate() {
  uint8_t digest[Md5DigestSize];
  if (!computeClientDigest(settings_.password, connection_.localAddress(), digest)) {
    say(MessageKind::Error, "the control connection has an address of an unknown kind");
    return ExitFailure;
  }
  uint8_t request[MaxClientMessage];
  const uint8_t operation = settings_.mode == TargetMode::Validate ? OperationValidate : OperationRestore;
  const uint32_t requestLength = buildAuthenticate(request, digest, operation, settings_.program);
  explicit_bzero(digest, sizeof(digest));
  for (;;) {
    if (!connection_.send(request, requestLength)) {
      return gone("authenticating");
    }
    const uint64_t deadline = after(settings_.timeoutMs);
    ServerMessage message;
    for (;;) {
      const Next next = nextMessage(deadline, &message);
      if (next == Next::Cancelled) return ExitInterrupted;
      if (next == Next::Gone) return gone("authenticating");
      if (next == Next::TimedOut) {
        say(MessageKind::Error, "the server did not answer the authentication within %u s",
            settings_.timeoutMs / 1000);
        return ExitServerGone;
      }
      if (isStatus(message, StatusAccepted) || isStatus(message, StatusRefused) ||
          isStatus(message, StatusMulticastInProgress)) {
        break;
      }
    }
    if (isStatus(message, StatusAccepted)) {
      return ExitSuccess;
    }
    if (isStatus(message, StatusRefused)) {
      say(MessageKind::Error, "the server refused the authentication: wrong password");
      return ExitRefused;
    }
    if (now() >= busyDeadline_) {
      say(MessageKind::Error, "a multicast was still in progress after %u s; try again when it has ended",
          settings_.busyTimeoutMs / 1000);
      return ExitTimedOut;
    }
    if (!pause(RetryMs)) return ExitInterrupted;
  }
}

ProbeAnswer Session::probe(void* context, uint64_t position) {
  auto* session = static_cast<Session*>(context);
  uint8_t request[DataRequestLength];
  if (!session->connection_.send(request, buildDataRequest(request, position, 1))) {
    session->probeGone_ = true;
    return ProbeAnswer::Failed;
  }
  const uint64_t deadline = after(session->settings_.timeoutMs);
  for (;;) {
    ServerMessage message;
    const Next next = session->nextMessage(deadline, &message);
    if (next != Next::Message) {
      session->probeGone_ = next != Next::Cancelled;
      return ProbeAnswer::Failed;
    }
    if (message.type == MsgData && message.length == DataReplyHeader + 1 &&
        readLe64(message.bytes + 4) == position) {
      return ProbeAnswer::Present;
    }
    if (isStatus(message, StatusDataUnavailable)) {
      return ProbeAnswer::PastEnd;
    }
    if (isStatus(message, StatusRefused) || message.type == MsgData) {
      return ProbeAnswer::Failed;
    }
  }
}

ExitStatus Session::learnImageSize() {
  if (!findImageSize(&Session::probe, this, &imageSize_)) {
    if (cancelled()) return ExitInterrupted;
    if (probeGone_) return gone("learning the image size");
    say(MessageKind::Error, "the server's answers to the size requests make no sense");
    return ExitServerGone;
  }
  report_.imageSize = imageSize_;
  held_.ranges.reset(imageSize_);
  if (imageSize_ == 0) {
    say(MessageKind::Warning, "the server has no data at position 0: its image is empty or cannot be read");
  }
  say(MessageKind::Info, "the image holds %llu bytes", static_cast<unsigned long long>(imageSize_));
  return ExitSuccess;
}

ExitStatus Session::openTarget() {
  TargetProblem problem = TargetProblem::None;
  const int error = target_.open(settings_.target, settings_.mode, imageSize_, &problem);
  if (error != 0) {
    say(MessageKind::Error, "cannot open %s for %s: %s", settings_.target,
        settings_.mode == TargetMode::Restore ? "writing" : "reading", strerror(error));
    return ExitTargetError;
  }
  switch (problem) {
    case TargetProblem::None:
      return ExitSuccess;
    case TargetProblem::NotUsable:
      say(MessageKind::Error, "%s is neither a regular file nor a block device", settings_.target);
      return ExitTargetError;
    case TargetProblem::TooSmall:
      say(MessageKind::Error, "%s holds %llu bytes, too few for the image of %llu bytes", settings_.target,
          static_cast<unsigned long long>(target_.targetSize()), static_cast<unsigned long long>(imageSize_));
      return ExitTargetError;
    case TargetProblem::SizeDiffers:
      say(MessageKind::Error, "%s differs from the image: it holds %llu bytes, the image %llu",
          settings_.target, static_cast<unsigned long long>(target_.targetSize()),
          static_cast<unsigned long long>(imageSize_));
      return ExitMismatch;
  }
  return ExitTargetError;
}

void Session::reportBusy(void* context, bool busy) {
  auto* session = static_cast<Session*>(context);
  // A failed send shows as a lost connection on the control thread.
  session->sendSimple(busy ? MsgBusy : MsgNotBusy);
}

ExitStatus Session::startThreads() {
  recastPositions_ = static_cast<uint64_t*>(allocate(sizeof(uint64_t) * (settings_.recastsPerRound + 1)));
  // However large the datagrams, the ring stays within a bound of memory. Its buffers take
  // the markers whole too, which are longer than the data datagrams of a small packet size.
  const uint32_t bufferSize = largestDatagram(packetSize_);
  uint32_t entries = RingBytes / bufferSize;
  if (entries > settings_.ringEntries) {
    entries = settings_.ringEntries;
  }
  if (recastPositions_ == nullptr ||
      !ring_.create(entries < MinRingEntries ? MinRingEntries : entries, bufferSize)) {
    say(MessageKind::Error, "out of memory for the receive buffers");
    return ExitFailure;
  }
  ReceiverSettings receiving;
  receiving.socket = group_.socket;
  receiving.server = connection_.peerAddress();
  receiving.imageSize = imageSize_;
  receiving.packetSize = packetSize_;
  receiving.held = &held_;
  receiving.ring = &ring_;
  receiving.highWater =
      static_cast<uint32_t>(static_cast<uint64_t>(ring_.capacity()) * HighWaterPercent / 100);
  receiving.lowWater = static_cast<uint32_t>(static_cast<uint64_t>(ring_.capacity()) * LowWaterPercent / 100);
  if (receiving.highWater == 0) {
    receiving.highWater = 1;
  }
  receiving.reportBusy = &Session::reportBusy;
  receiving.busyContext = this;
  receiving.dropFraction = settings_.dropFraction;
  receiving.dropSeed = settings_.dropSeed;
  if (!writer_.start(ring_, target_, settings_.writeDelayUs) || !receiver_.start(receiving)) {
    say(MessageKind::Error, "cannot start the receive and writer threads");
    return ExitFailure;
  }
  return ExitSuccess;
}

bool Session::answerInstructions(uint32_t sequence) {
  ByteRange hole{~uint64_t{0}, ~uint64_t{0}};
  bool missing = false;
  {
    std::lock_guard<std::mutex> hold(held_.lock);
    missing = held_.ranges.firstMissing(&hole);
  }
  uint8_t answer[InstructionsLength];
  const uint64_t start = missing ? hole.start : EndOfSeries;
  const uint64_t length = missing ? hole.end - hole.start : 0;
  return connection_.send(answer, buildInstructions(answer, sequence, start, length));
}

bool Session::handleMulticastMessage(const ServerMessage& message, ExitStatus* status) {
  if (message.type == MsgInstructionsRequest && message.length == InstructionsRequestLength) {
    // Only ready clients are asked: this one is, whatever the confirmation said.
    ready_ = ReadyState::Ready;
    multicastSeen_ = true;
    advanced();
    if (!answerInstructions(readLe32(message.bytes + 2))) {
      *status = gone("answering an instructions request");
      return false;
    }
  } else if (message.type == MsgMulticastFinished && message.length == MulticastFinishedLength) {
    finished_ = true;
    report_.multicastFinished = true;
    report_.multicastResult = readLe32(message.bytes + 2);
  } else if (ready_ == ReadyState::Confirming) {
    return confirmReady(message, status);
  }
  return true;
}

bool Session::confirmReady(const ServerMessage& message, ExitStatus* status) {
  if (isStatus(message, StatusMulticastInProgress)) {
    readyRefusedSeen_ = true;
    return true;
  }
  if (isStatus(message, StatusRefused)) {
    say(MessageKind::Error, "the server refused the ready request");
    *status = ExitRefused;
    return false;
  }
  const bool markerReply = (message.type == MsgData && message.length == DataReplyHeader + 1 &&
                            readLe64(message.bytes + 4) == 0) ||
                           isStatus(message, StatusDataUnavailable);
  if (!markerReply) {
    return true;
  }
  if (!readyRefusedSeen_) {
    ready_ = ReadyState::Ready;
    return true;
  }
  // The Ready came while another multicast ran: ask again once it may have ended.
  ready_ = ReadyState::Refused;
  if (now() >= busyDeadline_) {
    say(MessageKind::Error, "a multicast was still in progress after %u s; try again when it has ended",
        settings_.busyTimeoutMs / 1000);
    *status = ExitTimedOut;
    return false;
  }
  if (!busyWaitSaid_) {
    say(MessageKind::Info, "a multicast is in progress on the server; waiting for it to end");
    busyWaitSaid_ = true;
  }
  readyRetryAt_ = after(RetryMs);
  return true;
}

bool Session::sendReady() {
  // Ready, then a one-byte data request whose reply tells, by coming first or after a 131,
  // whether the Ready was taken.
  uint8_t messages[SimpleMessageLength + DataRequestLength];
  buildSimpleClientMessage(messages, MsgReady);
  buildDataRequest(messages + SimpleMessageLength, 0, 1);
  ready_ = ReadyState::Confirming;
  readyRefusedSeen_ = false;
  readyRetryAt_ = 0;
  return connection_.send(messages, sizeof(messages));
}

uint64_t Session::heldBytes() {
  std::lock_guard<std::mutex> hold(held_.lock);
  return held_.ranges.heldBytes();
}

uint32_t Session::listRecasts(const ByteRange& pass) {
  const uint64_t step = packetSize_ - DataHeaderSize;
  uint32_t count = 0;
  std::lock_guard<std::mutex> hold(held_.lock);
  uint64_t cursor = pass.start;
  ByteRange hole;
  while (count < settings_.recastsPerRound && held_.ranges.nextMissing(cursor, &hole) &&
         hole.start < pass.end) {
    const uint64_t end = hole.end < pass.end ? hole.end : pass.end;
    for (uint64_t position = hole.start; position < end && count < settings_.recastsPerRound;
         position += step) {
      recastPositions_[count++] = position;
    }
    cursor = end;
  }
  return count;
}

bool Session::recastPass(const ByteRange& pass, ExitStatus* status) {
  for (uint32_t round = 0; round < settings_.recastRounds; ++round) {
    // Count holes only once what already sits in the socket has been taken in.
    receiver_.waitDrained(receiver_.requestDrain(), DrainWaitMs);
    const uint32_t count = listRecasts(pass);
    if (count == 0) {
      return true;
    }
    const uint64_t heldBefore = heldBytes();
    receiver_.setRecastAwaited(true);
    uint8_t requests[RecastRequestsPerSend * 10];
    for (uint32_t first = 0; first < count; first += RecastRequestsPerSend) {
      const uint32_t batch = count - first < RecastRequestsPerSend ? count - first : RecastRequestsPerSend;
      for (uint32_t index = 0; index < batch; ++index) {
        buildRecastRequest(requests + index * 10, recastPositions_[first + index]);
      }
      if (!connection_.send(requests, batch * 10)) {
        *status = gone("asking for recasts");
        return false;
      }
    }
    if (!connection_.send(requests, buildRecastRequest(requests, EndOfSeries))) {
      *status = gone("asking for recasts");
      return false;
    }
    report_.lost += count;

    const uint64_t deadline = after(settings_.timeoutMs);
    bool recastFinished = false;
    while (!recastFinished) {
      ServerMessage message;
      const Next next = nextMessage(deadline, &message);
      if (next == Next::Cancelled) {
        *status = ExitInterrupted;
        return false;
      }
      if (next == Next::Gone) {
        *status = gone("waiting for recasts");
        return false;
      }
      if (next == Next::TimedOut) {
        say(MessageKind::Warning, "no Recast finished within %u s; going on", settings_.timeoutMs / 1000);
        break;
      }
      if (message.type == MsgRecastFinished) {
        recastFinished = true;
      } else if (!handleMulticastMessage(message, status)) {
        return false;
      } else if (finished_) {
        receiver_.setRecastAwaited(false);
        return true;
      }
      noteProgress(false);
    }
    // The server sends Recast finished after the recast datagrams; take in what still sits in
    // the socket before the round is closed, so those datagrams count as recast.
    if (recastFinished) {
      receiver_.waitDrained(receiver_.requestDrain(), DrainWaitMs);
    }
    receiver_.setRecastAwaited(false);
    // A round that brought nothing would bring nothing again soon: the next pass (or the
    // repair over the connection) takes the rest.
    if (!recastFinished || heldBytes() == heldBefore) {
      return true;
    }
  }
  return true;
}

bool Session::handleGroupEvents(ExitStatus* status) {
  GroupEvent events[DatagramReceiver::EventCapacity];
  const uint32_t count = receiver_.takeEvents(events, DatagramReceiver::EventCapacity);
  for (uint32_t index = 0; index < count && !finished_; ++index) {
    const GroupEvent& event = events[index];
    if (event.kind == GroupEventKind::Announcement) {
      multicastSeen_ = true;
      // A repeat of the open pass's announcement is the server waiting for someone: no advance.
      if (!passes_.onAnnouncement(event.position, event.length)) {
        continue;
      }
      advanced();
      if (!sendSimple(MsgAcknowledge)) {
        *status = gone("acknowledging an announcement");
        return false;
      }
      continue;
    }
    ByteRange pass;
    if (!passes_.onPassEnd(event.position, imageSize_, &pass)) {
      continue;
    }
    if (!recastPass(pass, status)) {
      return false;
    }
    advanced();
    if (!finished_ && !sendSimple(MsgAcknowledge)) {
      *status = gone("acknowledging the end of a pass");
      return false;
    }
  }
  return true;
}

void Session::noteProgress(bool force) {
  if (settings_.progress == nullptr) {
    return;
  }
  const uint64_t current = now();
  if (!force && current - lastProgress_ < static_cast<uint64_t>(settings_.progressIntervalMs) * TicksPerMs) {
    return;
  }
  lastProgress_ = current;
  ProgressSnapshot snapshot{};
  snapshot.imageSize = imageSize_;
  {
    std::lock_guard<std::mutex> hold(held_.lock);
    snapshot.heldBytes = held_.ranges.heldBytes();
  }
  snapshot.seconds = secondsSince(readyTime_);
  snapshot.lost = report_.lost;
  snapshot.recast = receiver_.counts().recastData;
  snapshot.tcpBytes = report_.tcpBytes;
  snapshot.busy = receiver_.busy();
  settings_.progress(settings_.progressContext, snapshot);
}

bool Session::stalled(uint64_t current) {
  const uint64_t data = receiver_.counts().dataDatagrams;
  if (data != dataSeen_ || receiver_.busy()) {
    dataSeen_ = data;
    lastAdvance_ = current;
  }
  if (!multicastSeen_ || settings_.stallTimeoutMs == 0 || current < lastAdvance_ ||
      current - lastAdvance_ <= static_cast<uint64_t>(settings_.stallTimeoutMs) * TicksPerMs) {
    return false;
  }
  if (passes_.passOpen()) {
    say(MessageKind::Error,
        "no data and no end of the pass from the server for %u s while waiting for the pass to go on; "
        "giving up (--stall-timeout)",
        settings_.stallTimeoutMs / 1000);
  } else {
    say(MessageKind::Error,
        "no new pass and no Multicast finished from the server for %u s while waiting for the next pass; "
        "giving up (--stall-timeout)",
        settings_.stallTimeoutMs / 1000);
  }
  return true;
}

ExitStatus Session::receiveMulticast() {
  readyTime_ = now();
  lastAdvance_ = readyTime_;
  report_.transferStarted = true;
  if (!sendReady()) {
    return gone("sending Ready");
  }
  say(MessageKind::Info, "ready; waiting for the multicast");
  SocketWaitEntry entries[2] = {{connection_.socket(), SocketWaitReadable, 0},
                                {receiver_.eventDescriptor(), SocketWaitReadable, 0}};
  ExitStatus status = ExitSuccess;
  while (!finished_) {
    if (cancelled()) {
      return ExitInterrupted;
    }
    if (writer_.error() != 0) {
      say(MessageKind::Error, "cannot %s %s: %s", settings_.mode == TargetMode::Restore ? "write" : "read",
          settings_.target, strerror(writer_.error()));
      return ExitTargetError;
    }
    if (ready_ == ReadyState::Ready) {
      if (!handleGroupEvents(&status)) {
        return status;
      }
    } else if (ready_ == ReadyState::Refused) {
      // Another multicast on the group: its data is this image too, but its passes are not
      // this client's to acknowledge.
      GroupEvent events[DatagramReceiver::EventCapacity];
      receiver_.takeEvents(events, DatagramReceiver::EventCapacity);
    }
    for (;;) {
      ServerMessage message;
      const ReadStatus read = connection_.receive(0, &message);
      if (read == ReadStatus::TimedOut) {
        break;
      }
      if (read != ReadStatus::Message) {
        return gone("receiving the multicast");
      }
      if (!handleMulticastMessage(message, &status)) {
        return status;
      }
      if (finished_) {
        break;
      }
    }
    if (finished_) {
      break;
    }
    const uint64_t current = now();
    if (ready_ == ReadyState::Refused && current >= readyRetryAt_ && !sendReady()) {
      return gone("sending Ready");
    }
    if (!multicastSeen_ && settings_.startTimeoutMs != 0 &&
        current - readyTime_ > static_cast<uint64_t>(settings_.startTimeoutMs) * TicksPerMs) {
      say(MessageKind::Error, "the multicast did not start within %u s", settings_.startTimeoutMs / 1000);
      return ExitTimedOut;
    }
    if (stalled(current)) {
      return ExitTimedOut;
    }
    noteProgress(false);
    // While the Ready is being confirmed, group events wait in their queue: leave their
    // descriptor out, or it would wake this loop at once.
    waitForSockets(entries, ready_ == ReadyState::Confirming ? 1 : 2,
                   static_cast<int32_t>(settings_.progressIntervalMs));
  }
  return ExitSuccess;
}

ExitStatus Session::fetchHoles() {
  struct Request {
    uint64_t position;
    uint32_t count;
  };
  Request inFlight[FetchesInFlight];
  uint32_t first = 0;
  uint32_t pending = 0;
  uint64_t cursor = 0;
  bool more = true;
  bool said = false;
  for (;;) {
    while (more && pending < FetchesInFlight) {
      ByteRange hole;
      {
        std::lock_guard<std::mutex> hold(held_.lock);
        more = held_.ranges.nextMissing(cursor, &hole);
        if (more && !said) {
          say(MessageKind::Info, "fetching %llu missing bytes over the control connection",
              static_cast<unsigned long long>(held_.ranges.missingBytes()));
          said = true;
        }
      }
      if (!more) {
        break;
      }
      const uint64_t length = hole.end - hole.start;
      const uint32_t count = static_cast<uint32_t>(length < MaxDataRequest ? length : MaxDataRequest);
      uint8_t request[DataRequestLength];
      if (!connection_.send(request, buildDataRequest(request, hole.start, static_cast<uint16_t>(count)))) {
        return gone("fetching missing data");
      }
      inFlight[(first + pending) % FetchesInFlight] = Request{hole.start, count};
      ++pending;
      cursor = hole.start + count;
    }
    if (pending == 0) {
      return ExitSuccess;
    }
    ServerMessage message;
    const Next next = nextMessage(after(settings_.timeoutMs), &message);
    if (next == Next::Cancelled) return ExitInterrupted;
    if (next == Next::Gone) return gone("fetching missing data");
    if (next == Next::TimedOut) {
      say(MessageKind::Error, "the server sent no data within %u s", settings_.timeoutMs / 1000);
      return ExitServerGone;
    }
    const Request& expected = inFlight[first];
    if (isStatus(message, StatusDataUnavailable) || isStatus(message, StatusRefused)) {
      say(MessageKind::Error, "the server could not send the data at %llu",
          static_cast<unsigned long long>(expected.position));
      return ExitIncomplete;
    }
    if (message.type != MsgData) {
      continue;
    }
    if (message.length < DataReplyHeader || readLe64(message.bytes + 4) != expected.position ||
        message.length - DataReplyHeader != expected.count) {
      say(MessageKind::Error, "the server's data reply does not match the request at %llu",
          static_cast<unsigned long long>(expected.position));
      return ExitServerGone;
    }
    iovec piece{const_cast<uint8_t*>(message.bytes + DataReplyHeader), expected.count};
    const int error = target_.store(expected.position, &piece, 1);
    if (error != 0) {
      say(MessageKind::Error, "cannot %s %s: %s", settings_.mode == TargetMode::Restore ? "write" : "read",
          settings_.target, strerror(error));
      return ExitTargetError;
    }
    {
      std::lock_guard<std::mutex> hold(held_.lock);
      ByteRange claimed[MaxPiecesPerDatagram];
      held_.ranges.claim(expected.position, expected.count, claimed, MaxPiecesPerDatagram);
    }
    report_.tcpBytes += expected.count;
    first = (first + 1) % FetchesInFlight;
    --pending;
    noteProgress(false);
  }
}

ExitStatus Session::finish() {
  receiver_.waitDrained(receiver_.requestDrain(), DrainWaitMs);
  receiver_.stop();
  writer_.stop();
  if (writer_.error() != 0) {
    say(MessageKind::Error, "cannot %s %s: %s", settings_.mode == TargetMode::Restore ? "write" : "read",
        settings_.target, strerror(writer_.error()));
    return ExitTargetError;
  }
  const uint32_t result = report_.multicastResult;
  if (result != 0) {
    say(MessageKind::Warning, "the multicast ended with result %u", result);
  }
  // Holes are fetched over the connection only after a multicast that ran to its end. One that
  // was stopped or failed ends the session here: a room of clients each pulling the rest of the
  // image over its own connection is not what an operator who stopped it asked for.
  ExitStatus status = result == 0 ? fetchHoles() : ExitSuccess;
  noteProgress(true);
  const int error = target_.finish();
  if (error != 0 && status == ExitSuccess) {
    say(MessageKind::Error, "cannot flush %s: %s", settings_.target, strerror(error));
    status = ExitTargetError;
  }
  if (target_.mismatchedBytes() != 0 && (status == ExitSuccess || status == ExitIncomplete)) {
    say(MessageKind::Error, "%s differs from the image in %llu bytes, the first at position %llu",
        settings_.target, static_cast<unsigned long long>(target_.mismatchedBytes()),
        static_cast<unsigned long long>(target_.firstMismatch()));
    return ExitMismatch;
  }
  // After a failed multicast, a fetch that could not make up for it is that failure's doing.
  if (status != ExitSuccess) {
    return (status == ExitIncomplete || status == ExitServerGone) && result != 0 ? ExitMulticastFailed
                                                                                 : status;
  }
  // A file of the image changed while it was sent: a copy that looks complete may mix the
  // old bytes with the new.
  if (result == MulticastResult::ImageChanged) {
    say(MessageKind::Error,
        "the image changed on the server while it was sent: what %s holds cannot be trusted",
        settings_.target);
    return ExitMulticastFailed;
  }
  std::lock_guard<std::mutex> hold(held_.lock);
  if (!held_.ranges.complete()) {
    say(MessageKind::Error, "the image is incomplete: %llu bytes are missing",
        static_cast<unsigned long long>(held_.ranges.missingBytes()));
    return result != 0 ? ExitMulticastFailed : ExitIncomplete;
  }
  return ExitSuccess;
}

}  // namespace

ExitStatus runClientSession(const ClientSettings& settings, SessionReport* report) {
  *report = SessionReport{};
  ExitStatus status = ExitFailure;
  {
    Session session(settings, report);
    status = session.run();
  }
  report->status = status;
  return status;
}

}  // namespace brantis
