#include "session/front_end_surface.h"

#include "multicast/image_file_set.h"
#include "platform/memory.h"
#include "platform/wide_string.h"
#include "server/spin_gate.h"
#include "session/session_core.h"

namespace brantis {

namespace {

// The multicast's pass as the front-ends see it; the ready clients waiting for a recast are
// counted under the table's shared gate, after the multicast's values were read.
PassProgress passProgress(const Multicaster& multicast, ClientTable& clients) {
  PassProgress pass;
  pass.number = multicast.passesThisMulticast();
  const Multicaster::PassRange range = multicast.passRange();
  pass.start = range.start;
  pass.end = range.end;
  pass.repair = pass.number != 0 && range.start < multicast.furthestPassEnd();
  pass.recastsListed = multicast.listedRecasts();
  pass.recastsSent = multicast.recastsSentThisMulticast();
  pass.recastWaiters = clients.countWith(Ready | RecastPending);
  return pass;
}

}  // namespace

bool SessionCore::pause() {
  if (!multicast.pause()) {
    return false;
  }
  onStateChange(MulticastPaused);
  return true;
}

bool SessionCore::resume() {
  if (!multicast.resume()) {
    return false;
  }
  if (isMulticastRunning()) {
    onStateChange(MulticastResumed);
  }
  return true;
}

MulticastProgress SessionCore::progressSnapshot(ProgressScan scan) {
  MulticastProgress snapshot;
  {
    // The set's lock: the multicast thread holds it around each positioning and datagram,
    // the session thread around data requests.
    const ImageFileSet::Access image(files);
    if (scan == ProgressScan::Scan) {
      image->scan();
    } else if (scan == ProgressScan::ScanKeepingPosition && !image->isScanned()) {
      // A scan leaves the first file open at position 0: the stream goes back to where the
      // multicast left it, or is closed again, so that looking never moves what is sent.
      const bool wasOpen = image->isOpen();
      const uint64_t position = image->tell();
      image->scan();
      if (wasOpen) {
        image->moveTo(position);
      } else {
        image->closeFile();
      }
    }
    snapshot.total = image->totalSize();
    snapshot.position = image->tell();
  }
  snapshot.readyCount = clients.countReady();
  snapshot.paused = multicast.isPaused();
  snapshot.pass = passProgress(multicast, clients);
  return snapshot;
}

ImageSummary SessionCore::imageSummary(char16_t* name, uint32_t capacity) {
  ImageSummary summary;
  if (capacity != 0) {
    name[0] = 0;
  }
  // The set's lock: a multicast thread may still be reading the set.
  const ImageFileSet::Access image(files);
  if (image->baseName() == nullptr) {
    return summary;
  }
  image->scan();
  summary.named = true;
  summary.fileCount = image->fileCount();
  summary.totalSize = image->totalSize();
  wideCopy(name, capacity, image->baseName());
  return summary;
}

uint32_t SessionCore::connectedClientCount() {
  // The gate held shared only to read the count: the transport changes the table under it.
  SharedHold hold(clients);
  const uint32_t entries = clients.clientSlots.count();
  return entries > 1 ? entries - 1 : 0;
}

void SessionCore::disconnectClient(uint64_t clientId) { clients.disconnectClient(clientId); }

bool SessionCore::hasImageName() {
  // The set's lock: the name changes under it.
  const ImageFileSet::Access image(files);
  return image->baseName() != nullptr && image->baseName()[0] != 0;
}

char16_t* SessionCore::copyImageFileName() {
  // The set's lock: the current file name changes with every file the stream opens.
  const ImageFileSet::Access image(files);
  return duplicateString(image->fileName());
}

Result SessionCore::setImageFileName(const char16_t* name, bool clearOnFailure) {
  // The set's own lock, taken by every user of the set (the multicast thread reads it).
  const ImageFileSet::Access image(files);
  const Result status = image->setFileName(name);
  if (status != Result::Success && clearOnFailure) {
    image->setFileName(nullptr);
  }
  return status;
}

}  // namespace brantis
