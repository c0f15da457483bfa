// The process's limit on open descriptors. Every client connection costs one, and the common
// soft limit of 1024 is far below the hard one, so the server raises the soft limit to the
// hard one when it starts.
#pragma once

#include <cstdint>

namespace brantis {

struct DescriptorLimit {
  uint64_t soft;
  uint64_t hard;
};

// Sets the soft limit to the hard one (an unlimited hard limit stands for the system's
// largest per-process count). Fills *after with the limits in force afterwards; false, with
// errno set, when the limits could not be read or the soft limit could not be raised.
bool raiseDescriptorLimit(DescriptorLimit* after);

}  // namespace brantis
