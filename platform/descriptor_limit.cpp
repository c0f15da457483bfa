/*
 * Raises the soft RLIMIT_NOFILE to the hard limit, or to the kernel's nr_open value when the hard
 * one is unlimited. The limits read are stored before the raise is tried, so they are there even
 * when it fails.
 */
#include "platform/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brantis {

namespace {

// The largest descriptor count a process may have, when the hard limit says "unlimited";
// setrlimit refuses anything above it.
uint64_t systemDescriptorCeiling() {
  const int file = open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return 0;
  }
  char text[32] = {};
  // One byte is left out of the read, so the text stays zero-terminated for strtoull.
  const ssize_t got = read(file, text, sizeof(text) - 1);
  close(file);
  if (got <= 0) {
    return 0;
  }
  return std::strtoull(text, nullptr, 10);
}

}  // namespace

bool raiseDescriptorLimit(DescriptorLimit* after) {
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    return false;
  }
  after->soft = current.rlim_cur;
  after->hard = current.rlim_max;
  rlim_t target = current.rlim_max;
  if (target == RLIM_INFINITY) {
    const uint64_t ceiling = systemDescriptorCeiling();
    if (ceiling == 0) {
      // An empty read or a text that parses as 0 sets no errno, so the promised one is set here.
      errno = EINVAL;
      return false;
    }
    target = static_cast<rlim_t>(ceiling);
  }
  // A soft limit already at or above the target is kept, never lowered.
  if (current.rlim_cur == RLIM_INFINITY || current.rlim_cur >= target) {
    return true;
  }
  rlimit raised = current;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return false;
  }
  after->soft = target;
  return true;
}

}  // namespace brantis
