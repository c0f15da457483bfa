// Base (or member) for every object that needs one lock of its own. It offers no lock
// operations: users enter and leave the `criticalSection` member directly.
#pragma once

#include "platform/critical_section.h"

namespace brantis {

class CriticalSectionBase {
 public:
  CriticalSectionBase() = default;
  virtual ~CriticalSectionBase() = default;
  CriticalSectionBase(const CriticalSectionBase&) = delete;
  CriticalSectionBase& operator=(const CriticalSectionBase&) = delete;

  CriticalSection criticalSection;
};

}  // namespace brantis
