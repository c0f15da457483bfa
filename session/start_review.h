// The review of a session's configuration before it takes clients: every start check, each
// with its finding. The server's start refuses on a blocking finding and logs the warnings;
// the headless front-end's check command prints them all without starting anything.
#pragma once

#include "support/start_findings.h"

namespace brantis {

class SessionCore;

// Adds the findings of every start check on the server's settings and image: the packet size,
// the image set (scanned anew when `rescan`; otherwise, as while a multicast sends it, only
// compared with its records) and its continuation files, the ports, the session name against
// the bytes a client's request carries, a session without a password, the group address with its
// route and interface, the datagram against the interface's MTU, and the kernel's socket buffer
// limits. Takes the image set's lock itself; the caller holds no core lock.
void reviewStart(SessionCore& server, bool rescan, FindingList& findings);

// Adds what keeps the service unit's own user (a dynamic user with no rights of its own) from
// each file of the image as the last scan found them (support/service_access). Takes the
// image set's lock itself.
void reviewServiceAccess(SessionCore& server, FindingList& findings);

}  // namespace brantis
