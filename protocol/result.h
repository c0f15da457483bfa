// Result codes of the core: what the image set's operations and the multicast's steps return,
// what lastMulticastResult holds once the multicast thread has ended, and what the ready clients
// receive in Multicast finished. The numbers are those of the wire and of the log lines.
#pragma once

#include <cstdint>

namespace brantis {

// An image set status that ends a multicast (5, 64, and the others from 3 on) goes onto the
// wire as it is, so the set's codes and the multicast's share one numbering. Two values have two
// names each, because the wire gave both meanings the same number: 0 is an operation's success
// and a multicast's completion (a step that succeeded lets the multicast go on to the end), 2 is
// the set's lack of memory and a request that could not be queued.
enum class Result : uint32_t {
  // The operation did what was asked.
  Success = 0,
  // A client's instructions said that nothing more is to be sent.
  Complete = 0,
  // Stopped, no client left, or the set-up failed before the passes began.
  StoppedOrAlone = 1,
  OutOfMemory = 2,
  // The instructions request could not be queued to the chosen client.
  RequestNotQueued = 2,
  ReadFailed = 3,
  SendFailed = 4,
  // A file of the image is there but cannot be opened (no read permission, a folder, ...).
  FileUnreadable = 5,
  FileMissing = 6,
  CloseFailed = 7,
  NoName = 13,
  // A position to send lies outside the current range.
  OutsideRange = 63,
  // A file of the image changed after it was first opened (written, cut short, deleted,
  // moved): what the clients hold may mix its old and new bytes, so no copy counts as the image.
  ImageChanged = 64,
  NoFileOpen = 78,
  // Nothing could be read for a data datagram: the pass ends. Never leaves the multicast thread.
  NothingRead = 95,
};

// The number a result is on the wire and in the log.
constexpr uint32_t codeOf(Result result) { return static_cast<uint32_t>(result); }

}  // namespace brantis
