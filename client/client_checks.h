// The receiver's start-up checks, each with the fix named: the kernel's receive buffer limit
// before the look-up, the way the group is joined once the session has named it, and the
// target's room once the image's size is known. A warning is said and the session goes on; a
// blocking problem ends it with an error.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "client/exit_status.h"
#include "platform/storage_facts.h"
#include "support/start_findings.h"

namespace brantis {

struct SessionState;

// Warns when net.core.rmem_max holds the group socket's buffer below what it asks for (root
// forces its buffer past the limit and is not warned); true when it warned.
bool checkReceiveLimit(SessionState& session);

// Before the group is joined on `interfaceAddress` (the control connection's, or any): joined
// on any, a group no route covers cannot be joined (ExitFailure); joined on an interface, that
// interface's link and multicast flag are judged.
ExitStatus checkGroupJoin(SessionState& session, in_addr interfaceAddress);

// Restore to a regular file: TARGET (or its folder) must be writable and its file system must
// have room for the image beside what the file already takes (ExitTargetError otherwise). A
// block device's size is judged when it is opened.
ExitStatus checkTargetRoom(SessionState& session);

// Blocking when a file target cannot be written or has too little room for imageSize bytes.
FindingSeverity judgeTargetRoom(const StorageFacts& facts, uint64_t imageSize);

}  // namespace brantis
