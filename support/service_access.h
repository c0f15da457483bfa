// Whether the server under its service unit can read an image file: the unit runs it as a
// dynamic user, in no group of the files and owning none of them, so only the bits for other
// users count, and its sandbox hides home folders, /tmp and the devices.
#pragma once

#include "support/start_findings.h"

namespace brantis {

// Notes what keeps such a user from the file at `path` (UTF-8), as it would open it under the
// unit: a location the unit hides (blocks), a block device (warns: the unit needs a drop-in),
// each folder up to / without the search bit for others ("chmod o+x FOLDER") and a file
// without the read bit for others ("chmod o+r FILE"), both blocking. A file that cannot be
// found is left to the image checks; nothing is noted when the user can read it.
void noteServiceAccess(FindingList& findings, const char* path);

}  // namespace brantis
