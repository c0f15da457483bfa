// The multicast thread's life: its start and stop, and its body, which opens the image and the
// group socket, runs the passes, judges the result and tells the ready clients.
#include "multicast/multicaster.h"

#include <sys/socket.h>

#include "multicast/start_checks.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "protocol/control_messages.h"
#include "protocol/datagrams.h"
#include "server/client_events.h"
#include "server/log.h"

namespace brantis {

namespace {

constexpr uint32_t NotificationPollMs = 1;

// Watches, scans and opens the set at its start for a multicast; Success when it can be sent,
// else the failure, logged with the file it concerns.
Result openImage(ImageFileSet& files) {
  // The set's lock: the session thread may be serving a data request through the set.
  const ImageFileSet::Access image(files);
  // Every file is watched from the moment this multicast opens it; the start of the server
  // scanned and watched them already.
  image->watchForChanges();
  // Scanned, so that the exact end of the image is a place the set can stand at after
  // recasts at the end of a pass.
  image->scan();
  // Without the window the datagrams are read one by one, as the data requests are.
  image->reserveReadAhead(ImageFileSet::ReadAheadBytes);
  Result status = image->seekTo(0);
  // A scan that stopped at a file it could not open has not found the image's end: sending
  // the files before it would pass a part for the whole.
  if (status == Result::Success && image->scanEndStatus() != Result::FileMissing) {
    status = image->scanEndStatus();
  }
  if (status != Result::Success) {
    const bool named = status == Result::FileUnreadable || status == Result::ImageChanged;
    logMessage(LogLevel::Error, u"Error %u opening file %s\n", codeOf(status),
               named ? image->problemFileName() : (image->fileName() != nullptr ? image->fileName() : u""));
  }
  return status;
}

}  // namespace

Multicaster::Multicaster(ClientTable& clientTable, ImageFileSet& imageFiles,
                         const MulticastSettings& configuration, MulticastReports& reporting)
    : clients(clientTable), files(imageFiles), settings(configuration), reports(reporting) {}

Multicaster::~Multicaster() { stop(); }

void Multicaster::threadEntry(void* owner) {
  auto* multicast = static_cast<Multicaster*>(owner);
  multicast->multicastThread.waitUntilStarted(0);
  multicast->runMulticast();
  // The front-end closes itself on onMulticastDone and sees the multicast as ended by then,
  // so the thread finishes first. The object must outlive the call all the same: the count
  // makes stop (and with it the owner's destructor) wait for it.
  const bool notify = multicast->settings.exitWhenDone;
  if (notify) {
    multicast->doneNotifications.fetch_add(1, std::memory_order_acq_rel);
  }
  multicast->multicastThread.markFinished();
  if (notify) {
    multicast->reports.onMulticastDone();
    multicast->doneNotifications.fetch_sub(1, std::memory_order_acq_rel);
  }
}

bool Multicaster::start() { return multicastThread.start(threadEntry, this); }

void Multicaster::stop() {
  multicastThread.stop([this] { multicastEvents.signal(StopBit); });
  multicastEvents.drain();
  while (doneNotifications.load(std::memory_order_acquire) != 0) {
    sleepMilliseconds(NotificationPollMs);
  }
}

void Multicaster::noteDepartures() {
  roll.noteDepartures(clients, sendPosition.load(std::memory_order_acquire));
  reportDepartures();
}

void Multicaster::reportDepartures() {
  for (const Departure* departure = roll.takeDeparture(); departure != nullptr;
       departure = roll.takeDeparture()) {
    reports.onReadyClientLeft(*departure);
  }
}

void Multicaster::finishWithClients(Result result) {
  uint8_t finished[6];
  const uint32_t length = buildMulticastFinished(finished, result);
  {
    // Who left before this moment left where the stream is now.
    noteDepartures();
    SharedHold hold(clients);
    for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
      if (hasFlags(clients.clientSlots[i], Ready) &&
          clients.queueMessage(clients.clientSlots[i], finished, length)) {
        roll.noteStayed(clients.clientSlots[i]);
      }
    }
  }
  roll.finish(sendPosition.load(std::memory_order_acquire));
  reportDepartures();
  localAddresses.clear();
  shutdown(multicastSocket, SHUT_RDWR);
  closeSocket(multicastSocket);
  multicastSocket = InvalidSocket;
  // A client that was busy or still naming recast positions is no longer ready, so its
  // later reports are ignored: its share of the counters goes with its Ready, or it would
  // hold the next multicast's stream for good.
  SharedHold hold(clients);
  for (uint32_t i = 1; i < clients.clientSlots.count(); ++i) {
    ClientSlot& slot = clients.clientSlots[i];
    if (!hasFlags(slot, Ready)) {
      continue;
    }
    const uint32_t before = clearFlags(slot, Ready | Busy | RecastRequested);
    if ((before & Busy) != 0) {
      clients.busyCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    if ((before & RecastRequested) != 0) {
      clients.recastRequestCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    if ((before & Ready) != 0) {
      postClientEvent(slot, ClientStateChanged);
    }
  }
}

// The watch is looked at once more: bytes from the read-ahead window were read before the
// last look a datagram made.
Result Multicaster::finalVerdict(Result result) {
  if (result != Result::Complete) {
    return result;
  }
  const ImageFileSet::Access image(files);
  return image->checkUnchanged();
}

// Names the file that ended the multicast, when one did.
void Multicaster::logImageProblem(Result result) {
  if (result != Result::ImageChanged && result != Result::FileUnreadable) {
    return;
  }
  char16_t* name = nullptr;
  ImageProblem problem = ImageProblem::None;
  int openError = 0;
  {
    // The set's lock for the copy only: the log is written without it.
    const ImageFileSet::Access image(files);
    name = duplicateString(image->problemFileName());
    problem = image->problem();
    openError = image->lastOpenError();
  }
  if (result == Result::ImageChanged) {
    logMessage(LogLevel::Error,
               u"Image file %s changed during the multicast (%s): the multicast ends with result %u\n",
               name != nullptr ? name : u"", describeChange(problem), codeOf(result));
  } else {
    char16_t cause[64];
    describeOpenError(openError, cause, sizeof cause / sizeof cause[0]);
    logMessage(LogLevel::Error, u"Image file %s cannot be read (%s): the multicast ends with result %u\n",
               name != nullptr ? name : u"", cause, codeOf(result));
  }
  release(name);
}

// The packet buffer for the size in force, and the batch's room at packet delay 0; null, with
// the reason logged, when the size cannot be sent or memory runs out.
uint8_t* Multicaster::preparePacketBuffer() {
  const uint32_t size = activePacketSize;
  if (size < MinPacketSize) {
    logMessage(LogLevel::Error, u"Packet size %u is too small\n", size);
    return nullptr;
  }
  if (size > MaxPacketSize) {
    logMessage(LogLevel::Error, u"Packet size %u is too large\n", size);
    return nullptr;
  }
  auto* buffer = static_cast<uint8_t*>(allocate(size));
  // Unpaced datagrams go out in batches, and so do adaptively paced ones; without the room
  // for one, one by one.
  if (buffer != nullptr && (activePacketDelayTicks == 0 || pacingAdaptively)) {
    dataBatch.reserve(size);
  }
  return buffer;
}

void Multicaster::runMulticast() {
  activePacketDelayTicks = settings.packetDelayTicks;
  activePacketSize = settings.packetSize;
  pacingAdaptively = settings.adaptivePacing;
  paused.store(false, std::memory_order_release);
  passCount.store(0, std::memory_order_release);
  passReach.store(0, std::memory_order_release);
  coveredEnd = 0;
  recastsSent.store(0, std::memory_order_relaxed);
  // Until the passes begin, any failure is a set-up failure: the clients are not told and
  // stay ready, unless the image itself failed: no later multicast could send it either.
  Result result = Result::StoppedOrAlone;
  uint8_t* buffer = preparePacketBuffer();
  packetBuffer = buffer;
  if (pacingAdaptively) {
    startPacing();
  }
  const Result status = buffer != nullptr ? openImage(files) : Result::Success;
  uint64_t imageBytes = 0;
  {
    // The set's lock: the session thread may be reading through the set right now.
    const ImageFileSet::Access image(files);
    imageBytes = image->totalSize();
  }
  // The clients ready now are the ones this multicast is for.
  roll.begin(clients, imageBytes);
  const bool opened = buffer != nullptr && status == Result::Success;
  if (opened && openGroupSocket()) {
    reports.onStateChange(MulticastStarted);
    result = finalVerdict(runPasses());
    logImageProblem(result);
    finishWithClients(result);
  } else if (status == Result::ImageChanged || status == Result::FileUnreadable) {
    result = status;
    logImageProblem(result);
    finishWithClients(result);
  }
  packetBuffer = nullptr;
  // What a failed or stopped multicast left gathered is not sent.
  dataBatch.release();
  {
    // The set's lock: the session thread may be reading through the set right now.
    const ImageFileSet::Access image(files);
    // The window stays for the next multicast (closing emptied it): a server that ran many
    // sessions would otherwise take and give back a megabyte each time, which the allocator
    // keeps resident after the first return anyway.
    image->closeFile();
  }
  lastMulticastResult.store(result, std::memory_order_release);
  reports.onStateChange(MulticastStopped);
  release(buffer);
}

}  // namespace brantis
