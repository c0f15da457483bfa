// Result codes of a multicast: what the ready clients receive in Multicast finished and what
// lastMulticastResult holds once the multicast thread has ended. The image set's status codes
// (3, 5, 6, 7, 13, 64, 78) pass through unchanged as results.
#pragma once

#include <cstdint>

namespace brantis {

namespace MulticastResult {
// A client's instructions said that nothing more is to be sent.
inline constexpr uint32_t Complete = 0;
// Stopped, no client left, or the set-up failed before the passes began.
inline constexpr uint32_t StoppedOrAlone = 1;
// The instructions request could not be queued to the chosen client.
inline constexpr uint32_t RequestNotQueued = 2;
inline constexpr uint32_t SendFailed = 4;
// A file of the image is there but cannot be opened.
inline constexpr uint32_t FileUnreadable = 5;
// A file of the image changed while it was being sent: what the clients hold may mix its old
// and new bytes, so no copy of it counts as the image.
inline constexpr uint32_t ImageChanged = 64;
// A position to send lies outside the current range.
inline constexpr uint32_t OutsideRange = 63;
// Nothing could be read for a data datagram: the pass ends. Never leaves the multicast thread.
inline constexpr uint32_t NothingRead = 95;
}  // namespace MulticastResult

}  // namespace brantis
