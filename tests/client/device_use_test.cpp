// What holds a block device: mount lines as the kernel writes them (escapes, optional fields,
// lines that are not mount lines), which mounts use a device (itself, a partition of it, a
// file system whose own number is another but whose source is the device), and swap areas.
#include "client/device_use.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace brantis {
namespace {

// Checks the path from text to answer: a mount line is parsed into a MountLine, the mount is
// tested against a device, and whole mount and swap tables are searched for their first match.
// Device questions go through FakeFacts, a pair of function pointers answering for an invented
// machine, so the results do not depend on the disks of the computer running the tests. The tables
// are strings read through in-memory streams.
TEST(DeviceUse, ReadsMountLines) {
  // With the slash put before it below, this makes a mount point of MountTextBytes + 1 characters.
  // Such a line must be refused, not shortened, since a cut path would name another place.
  const std::string longPoint(MountTextBytes, 'a');
  // The lines hold octal escapes as four characters each: \040 is a space, \011 a tab and \134 a
  // backslash. The source column sits after the " - " separator and the type, so its position
  // shifts with the number of optional fields.
  struct Case {
    const char* name;
    std::string line;
    bool parsed;
    dev_t device;
    const char* mountPoint;
    const char* source;
  } cases[] = {
      {"optional fields before the separator",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n", true,
       makedev(98, 0), "/mnt2", "/dev/root"},
      {"no optional field", "72 52 7:0 / /tmp/mp rw,relatime - ext4 /dev/loop0 rw\n", true, makedev(7, 0),
       "/tmp/mp", "/dev/loop0"},
      {"several optional fields", "30 1 8:17 / /srv rw shared:1 master:2 propagate_from:3 - xfs /dev/sdb1 rw",
       true, makedev(8, 17), "/srv", "/dev/sdb1"},
      {"a mount point with a space, a tab and a backslash",
       "40 1 259:3 / /media/my\\040disk\\011x\\134y rw - vfat /dev/nvme0n1p3 rw\n", true, makedev(259, 3),
       "/media/my disk\tx\\y", "/dev/nvme0n1p3"},
      {"a large device number", "41 1 253:1048575 / /data rw - ext4 /dev/mapper/big rw\n", true,
       makedev(253, 1048575), "/data", "/dev/mapper/big"},
      {"no separator", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 ext3 /dev/root rw\n", false, 0, "", ""},
      {"no source after the type", "36 35 98:0 / /mnt rw - ext3\n", false, 0, "", ""},
      {"a device number that is not one", "36 35 98-0 / /mnt rw - ext3 /dev/root rw\n", false, 0, "", ""},
      {"a short line", "36 35 98:0\n", false, 0, "", ""},
      {"an empty line", "\n", false, 0, "", ""},
      {"a mount point too long to keep", "36 35 98:0 / /" + longPoint + " rw - ext3 /dev/root rw\n", false, 0,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountLine mount{};
    // An assertion, so the fields are compared only when parsing gave the expected answer; for
    // refused lines the contents of mount are left unchecked.
    ASSERT_EQ(parseMountLine(c.line.c_str(), &mount), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(mount.device, c.device);
      EXPECT_STREQ(mount.mountPoint, c.mountPoint);
      EXPECT_STREQ(mount.source, c.source);
    }
  }
}

// A machine with two disks: sda (8:0, partitions 8:1 and 8:2) and sdb (8:16, partition 8:17).
dev_t fakeDiskOf(dev_t device) {
  // Minors come in blocks of 16 per disk, the first being the disk itself. For 8:17, 17 / 16 * 16
  // = 16 gives 8:16, while 8:16 and 8:32 have remainder 0 and map to themselves.
  if (major(device) == 8 && minor(device) % 16 != 0) {
    return makedev(8, minor(device) / 16 * 16);
  }
  return device;
}

dev_t fakeDeviceAt(const char* path) {
  struct Known {
    const char* path;
    dev_t device;
  } const known[] = {{"/dev/sda", makedev(8, 0)},
                     {"/dev/sda1", makedev(8, 1)},
                     {"/dev/sda2", makedev(8, 2)},
                     {"/dev/sdb", makedev(8, 16)},
                     {"/dev/sdb1", makedev(8, 17)}};
  for (const Known& entry : known) {
    if (std::strcmp(entry.path, path) == 0) {
      return entry.device;
    }
  }
  // Zero stands for a path that is no known block device, which is the answer for "tmpfs",
  // "server:/export" and "/dev/shm" alike.
  return 0;
}

constexpr DeviceFacts FakeFacts{&fakeDiskOf, &fakeDeviceAt};

// The relation runs from partition to disk only: 8:17 uses 8:16, but 8:2 does not use 8:1, as its
// disk is 8:0. A mount numbered 0:45 matches nothing by number, so its source decides: /dev/sdb1
// is 8:17, whose disk is 8:16.
TEST(DeviceUse, AMountUsesTheDeviceOrOneOfItsPartitions) {
  struct Case {
    const char* name;
    dev_t mounted;
    const char* source;
    dev_t device;
    bool uses;
  } cases[] = {
      {"the device itself", makedev(8, 16), "/dev/sdb", makedev(8, 16), true},
      {"a partition of the disk", makedev(8, 17), "/dev/sdb1", makedev(8, 16), true},
      {"the partition asked about", makedev(8, 17), "/dev/sdb1", makedev(8, 17), true},
      {"a partition of another disk", makedev(8, 1), "/dev/sda1", makedev(8, 16), false},
      {"another partition of the same disk", makedev(8, 2), "/dev/sda2", makedev(8, 1), false},
      {"a file system with a number of its own on a partition", makedev(0, 45), "/dev/sdb1", makedev(8, 16),
       true},
      {"a file system with a number of its own elsewhere", makedev(0, 45), "/dev/sda1", makedev(8, 16),
       false},
      {"a network file system", makedev(0, 46), "server:/export", makedev(8, 16), false},
      {"a pseudo file system", makedev(0, 23), "tmpfs", makedev(8, 16), false},
      {"a device path that is no block device", makedev(0, 24), "/dev/shm", makedev(8, 16), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by hand and not by the parser, so a failure here points at mountUses alone. The
    // snprintf calls keep both texts within their buffers and terminated.
    MountLine mount{};
    mount.device = c.mounted;
    std::snprintf(mount.mountPoint, sizeof(mount.mountPoint), "/mnt");
    std::snprintf(mount.source, sizeof(mount.source), "%s", c.source);
    EXPECT_EQ(mountUses(mount, c.device, FakeFacts), c.uses);
  }
}

// The cast is needed because fmemopen takes a non-const buffer; mode "r" only reads it. The stream
// uses the text in place, so the text must outlive it, and the caller closes the stream.
FILE* openText(const char* text) { return fmemopen(const_cast<char*>(text), std::strlen(text), "r"); }

// The mount table has 8:17 twice, and the earlier row, /mnt/backup disk, must win. A line that
// does not parse must be passed over without ending the search, as the rows wanted come after it.
TEST(DeviceUse, FindsTheFirstMountAndSwapAreaOnTheDevice) {
  const char* mounts =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "not a mount line at all\n"
      "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "61 25 8:17 / /mnt/backup\\040disk rw shared:7 - ext4 /dev/sdb1 rw\n"
      "62 25 8:17 /sub /srv/sub rw - ext4 /dev/sdb1 rw\n";
  const char* swaps =
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/swapfile                               file\t\t1048572\t\t0\t\t-2\n"
      "/dev/sda2                               partition\t1048572\t\t0\t\t-3\n";
  struct Case {
    const char* name;
    dev_t device;
    const char* mountSource;  // null: none
    const char* mountPoint;
    const char* swap;  // null: none
  } cases[] = {
      {"the second disk, through its partition", makedev(8, 16), "/dev/sdb1", "/mnt/backup disk", nullptr},
      {"the first disk: root and swap", makedev(8, 0), "/dev/sda1", "/", "/dev/sda2"},
      {"the swap partition alone", makedev(8, 2), nullptr, nullptr, "/dev/sda2"},
      {"a disk nothing uses", makedev(8, 32), nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* table = openText(mounts);
    ASSERT_NE(table, nullptr);
    MountLine mount{};
    const bool mounted = findMountOn(table, c.device, FakeFacts, &mount);
    // Closed before the assertion, which may leave the test at once and would otherwise leak the
    // stream.
    fclose(table);
    ASSERT_EQ(mounted, c.mountSource != nullptr);
    if (mounted) {
      EXPECT_STREQ(mount.source, c.mountSource);
      EXPECT_STREQ(mount.mountPoint, c.mountPoint);
    }
    table = openText(swaps);
    ASSERT_NE(table, nullptr);
    char swap[MountTextBytes] = "";
    // The swap table starts with a heading and a swap file, neither of which names a block device,
    // so for the first disk the search has to go on to /dev/sda2.
    const bool swapped = findSwapOn(table, c.device, FakeFacts, swap, sizeof(swap));
    fclose(table);
    ASSERT_EQ(swapped, c.swap != nullptr);
    if (swapped) {
      EXPECT_STREQ(swap, c.swap);
    }
  }
}

}  // namespace
}  // namespace brantis
