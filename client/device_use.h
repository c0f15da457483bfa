// What holds a block device that cannot be had exclusively: a mount of it or of one of its
// partitions (from the mount table), a swap area on it, or a holder the kernel names (a volume
// manager's or RAID device), told as a line that says what to do about it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace brantis {

constexpr size_t MountTextBytes = 512;

// One line of /proc/self/mountinfo: the device number of the mounted file system, where it is
// mounted (escapes undone) and its source (a device path for a disk's file system).
struct MountLine {
  dev_t device;
  char mountPoint[MountTextBytes];
  char source[MountTextBytes];
};

// False for a line that is not a mount line (texts too long for MountTextBytes included).
bool parseMountLine(const char* line, MountLine* mount);

// How device numbers are learnt; the tests give their own.
struct DeviceFacts {
  // The whole disk a partition is on; any other device itself.
  dev_t (*diskOf)(dev_t device);
  // The block device at a path, 0 when there is none.
  dev_t (*deviceAt)(const char* path);
};

// The system's own: sysfs for partitions, stat for paths.
const DeviceFacts& systemDeviceFacts();

// True when the mount's file system is on `device` or on a partition of it; also a file
// system whose own device number is another (btrfs, say) when its source is that device.
bool mountUses(const MountLine& mount, dev_t device, const DeviceFacts& facts);

// The first mount in `table` (mountinfo text) that uses `device`.
bool findMountOn(FILE* table, dev_t device, const DeviceFacts& facts, MountLine* found);

// The first swap area in `table` (/proc/swaps text) on `device` or a partition of it; its
// path in `found`.
bool findSwapOn(FILE* table, dev_t device, const DeviceFacts& facts, char* found, size_t capacity);

// What uses the block device `device`, e.g. "/dev/sdb1 is mounted on /mnt (unmount it
// first)"; always some text, cut to `capacity`.
void describeDeviceUse(dev_t device, char* text, size_t capacity);

}  // namespace brantis
