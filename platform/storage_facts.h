// What the system says about the place an image is to be written to: what is there under the
// name, whether this process may write it, and the room its file system has left. Facts only,
// for the receiver's check before it creates or sizes its target.
#pragma once

#include <cstdint>

namespace brantis {

struct StorageFacts {
  bool exists = false;
  bool regularFile = false;
  bool writable = false;        // the file, or the folder it would be created in
  uint64_t allocatedBytes = 0;  // what an existing file already takes on its file system
  uint64_t freeBytes = 0;       // what this process may still take there
};

// 0 with the facts of the path (a file that is there, or one its folder would hold); the
// error of the look-up otherwise (ENOENT: no such folder).
int queryStorage(const char* path, StorageFacts* out);

}  // namespace brantis
