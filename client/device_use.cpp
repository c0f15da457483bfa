#include "client/device_use.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brantis {

namespace {

constexpr size_t SysPathBytes = 96;

// Copies the next space-separated field of *cursor into `field`, undoing mountinfo's octal
// escapes (\040 for a space, \011, \012, \134); false at the line's end or when it does not fit.
bool nextField(const char** cursor, char* field, size_t capacity) {
  const char* at = *cursor;
  while (*at == ' ') {
    ++at;
  }
  if (*at == 0 || *at == '\n') {
    return false;
  }
  size_t length = 0;
  while (*at != 0 && *at != ' ' && *at != '\n') {
    char character = *at++;
    if (character == '\\' && at[0] >= '0' && at[0] <= '3' && at[1] >= '0' && at[1] <= '7' && at[2] >= '0' &&
        at[2] <= '7') {
      character = static_cast<char>((at[0] - '0') * 64 + (at[1] - '0') * 8 + (at[2] - '0'));
      at += 3;
    }
    if (length + 1 >= capacity) {
      return false;
    }
    field[length++] = character;
  }
  field[length] = 0;
  *cursor = at;
  return true;
}

bool parseDeviceNumber(const char* text, dev_t* device) {
  char* end = nullptr;
  const unsigned long major = strtoul(text, &end, 10);
  if (end == text || *end != ':') {
    return false;
  }
  const char* minorText = end + 1;
  const unsigned long minor = strtoul(minorText, &end, 10);
  if (end == minorText || (*end != 0 && *end != '\n')) {
    return false;
  }
  *device = makedev(major, minor);
  return true;
}

bool onDevice(dev_t candidate, dev_t device, const DeviceFacts& facts) {
  return candidate != 0 && (candidate == device || facts.diskOf(candidate) == device);
}

// Sources worth a stat: device paths, never a network or pseudo file system's name.
bool isDevicePath(const char* source) { return std::strncmp(source, "/dev/", 5) == 0; }

dev_t systemDiskOf(dev_t device) {
  char path[SysPathBytes];
  snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/partition", major(device), minor(device));
  if (access(path, F_OK) != 0) {
    return device;
  }
  // A partition's folder lies inside its disk's, which holds the disk's number.
  snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/../dev", major(device), minor(device));
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    return device;
  }
  char text[32] = "";
  dev_t disk = device;
  if (fgets(text, sizeof(text), file) == nullptr || !parseDeviceNumber(text, &disk)) {
    disk = device;
  }
  fclose(file);
  return disk;
}

dev_t systemDeviceAt(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISBLK(status.st_mode) ? status.st_rdev : 0;
}

// Calls `take` with each line of `table` until it returns true; false when none did (or memory
// for a line ran out).
template <typename Take>
bool anyLine(FILE* table, Take take) {
  char* line = nullptr;
  size_t capacity = 0;
  bool found = false;
  while (!found && getline(&line, &capacity, table) >= 0) {
    found = take(line);
  }
  free(line);
  return found;
}

// True when snprintf's result `written` fitted the array: a cut path would name another file.
template <size_t Capacity>
bool fitsIn(const char (&)[Capacity], int written) {
  return written >= 0 && static_cast<size_t>(written) < Capacity;
}

// The first holder the kernel lists in a device's sysfs folder (a device-mapper or RAID
// device's name).
bool holderIn(const char* deviceFolder, char* name, size_t capacity) {
  char path[MountTextBytes];
  if (!fitsIn(path, snprintf(path, sizeof(path), "%s/holders", deviceFolder))) {
    return false;
  }
  DIR* folder = opendir(path);
  if (folder == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') {
      snprintf(name, capacity, "%s", entry->d_name);
      found = true;
      break;
    }
  }
  closedir(folder);
  return found;
}

// A holder of the device or of one of its partitions (the partitions' folders lie in the
// disk's, each with a "partition" file).
bool findHolder(dev_t device, char* name, size_t capacity) {
  char base[SysPathBytes];
  snprintf(base, sizeof(base), "/sys/dev/block/%u:%u", major(device), minor(device));
  if (holderIn(base, name, capacity)) {
    return true;
  }
  DIR* folder = opendir(base);
  if (folder == nullptr) {
    return false;
  }
  bool found = false;
  char partition[MountTextBytes];
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    if (!fitsIn(partition, snprintf(partition, sizeof(partition), "%s/%s/partition", base, entry->d_name)) ||
        access(partition, F_OK) != 0) {
      continue;
    }
    snprintf(partition, sizeof(partition), "%s/%s", base, entry->d_name);
    if (holderIn(partition, name, capacity)) {
      found = true;
      break;
    }
  }
  closedir(folder);
  return found;
}

}  // namespace

bool parseMountLine(const char* line, MountLine* mount) {
  char field[MountTextBytes];
  const char* cursor = line;
  // The mount's id and its parent's, then the device number, the root within the file system
  // and the mount point.
  if (!nextField(&cursor, field, sizeof(field)) || !nextField(&cursor, field, sizeof(field)) ||
      !nextField(&cursor, field, sizeof(field)) || !parseDeviceNumber(field, &mount->device) ||
      !nextField(&cursor, field, sizeof(field)) ||
      !nextField(&cursor, mount->mountPoint, sizeof(mount->mountPoint))) {
    return false;
  }
  // The options and any optional fields up to the separator, then the type and the source.
  do {
    if (!nextField(&cursor, field, sizeof(field))) {
      return false;
    }
  } while (std::strcmp(field, "-") != 0);
  return nextField(&cursor, field, sizeof(field)) && nextField(&cursor, mount->source, sizeof(mount->source));
}

const DeviceFacts& systemDeviceFacts() {
  static const DeviceFacts facts{&systemDiskOf, &systemDeviceAt};
  return facts;
}

bool mountUses(const MountLine& mount, dev_t device, const DeviceFacts& facts) {
  return onDevice(mount.device, device, facts) ||
         (isDevicePath(mount.source) && onDevice(facts.deviceAt(mount.source), device, facts));
}

bool findMountOn(FILE* table, dev_t device, const DeviceFacts& facts, MountLine* found) {
  return anyLine(table, [&](const char* line) {
    return parseMountLine(line, found) && mountUses(*found, device, facts);
  });
}

bool findSwapOn(FILE* table, dev_t device, const DeviceFacts& facts, char* found, size_t capacity) {
  return anyLine(table, [&](const char* line) {
    const char* cursor = line;
    return nextField(&cursor, found, capacity) && isDevicePath(found) &&
           onDevice(facts.deviceAt(found), device, facts);
  });
}

void describeDeviceUse(dev_t device, char* text, size_t capacity) {
  const DeviceFacts& facts = systemDeviceFacts();
  if (FILE* table = fopen("/proc/self/mountinfo", "re")) {
    MountLine mount;
    const bool mounted = findMountOn(table, device, facts, &mount);
    fclose(table);
    if (mounted) {
      snprintf(text, capacity, "%s is mounted on %s (unmount it first)", mount.source, mount.mountPoint);
      return;
    }
  }
  char name[MountTextBytes];
  if (FILE* table = fopen("/proc/swaps", "re")) {
    const bool swap = findSwapOn(table, device, facts, name, sizeof(name));
    fclose(table);
    if (swap) {
      snprintf(text, capacity, "%s is a swap area in use (swapoff %s first)", name, name);
      return;
    }
  }
  if (findHolder(device, name, sizeof(name))) {
    snprintf(text, capacity,
             "it is held by %s, a volume manager's or RAID device built on it or a partition of it (stop "
             "that first)",
             name);
    return;
  }
  snprintf(text, capacity,
           "another program or the kernel holds it (a mount in another mount namespace, say); free it first");
}

}  // namespace brantis
