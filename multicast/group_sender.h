// The sending side of the multicast thread: the group address, the group socket with its
// outgoing interfaces, and the paced data datagram. The Multicaster members that send
// (openGroupSocket, sendDataDatagram, sendToGroup, sendAnnouncement, sendPassEnd) live in
// group_sender.cpp; the datagram formats are in protocol/datagrams.h.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace brantis {

// The send buffer asked for, halved on refusal while above the floor.
constexpr int SendBufferBytes = 65536;
constexpr int SendBufferFloor = 16384;
// Local addresses beyond this many are not sent through.
constexpr uint32_t MaxSendAddresses = 32768;
// How long the multicast thread lets a waiting taker of the image set's lock go first before
// it takes the lock anyway (1 ms), and how often it logs that the bound acted (10 s).
constexpr uint64_t LockHandOffBoundTicks = 10000;
constexpr uint64_t HandOffLapseLogIntervalTicks = 100000000;

// Fills the record (zeroed first) from a numeric IPv4 or IPv6 address in 8-bit text
// (automatic code page) and the port in network byte order. A port written after the
// address ("a.b.c.d:p", "[v6]:p") and an IPv6 scope ("%...") are accepted and dropped; no
// name is looked up. False, with the record zeroed, when the text is no such address.
bool parseGroupAddress(const char* text, uint16_t port, sockaddr_storage& record);

}  // namespace brantis
