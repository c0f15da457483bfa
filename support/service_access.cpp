#include "support/service_access.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"
#include "support/format_bounded.h"
#include "support/shell_word.h"
#include "support/utf8_codec.h"

namespace brantis {

namespace {

// A name as the findings show it, and as a command of a fix takes it.
constexpr uint32_t ShownCapacity = PATH_MAX;

struct HiddenLocation {
  const char* prefix;  // a folder, with its closing slash
  const char16_t* by;  // what of the unit hides it
};

// What the unit's sandbox hides from the service: ProtectHome=yes makes the home folders
// empty, PrivateTmp=yes gives the service its own empty /tmp and /var/tmp.
constexpr HiddenLocation HiddenLocations[] = {
    {"/home/", u"ProtectHome=yes"}, {"/root/", u"ProtectHome=yes"},   {"/run/user/", u"ProtectHome=yes"},
    {"/tmp/", u"PrivateTmp=yes"},   {"/var/tmp/", u"PrivateTmp=yes"},
};

void decodeForShowing(const char* name, char16_t* shown) {
  if (decodeUtf8(shown, static_cast<int32_t>(ShownCapacity), name, -1) <= 0) {
    shown[ShownCapacity - 1] = 0;
  }
}

// Whether a finding with this fix is on the list: the files of one image share their folders,
// and each folder is named once.
bool alreadyNoted(const FindingList& findings, const char16_t* fix) {
  for (uint32_t index = 0; index < findings.count(); ++index) {
    const char16_t* noted = findings[index].fix;
    const char16_t* wanted = fix;
    while (*noted != 0 && *noted == *wanted) {
      ++noted;
      ++wanted;
    }
    if (*noted == *wanted) {
      return true;
    }
  }
  return false;
}

// The search bit for others on every folder from / down to the file's own.
void noteFolders(FindingList& findings, char* canonical, const char16_t* file, char16_t* shown,
                 char16_t* quoted) {
  char16_t fix[FindingFixCapacity];
  for (char* slash = canonical; slash != nullptr; slash = std::strchr(slash + 1, '/')) {
    // The folder up to this slash; / itself for the first.
    char* end = slash == canonical ? slash + 1 : slash;
    const char cut = *end;
    *end = 0;
    struct stat folder {};
    const bool searchable = stat(canonical, &folder) != 0 || (folder.st_mode & S_IXOTH) != 0;
    if (!searchable) {
      decodeForShowing(canonical, shown);
      quoteForCommand(shown, quoted, ShownCapacity);
      formatBounded(fix, FindingFixCapacity, u"chmod o+x %s", quoted);
      if (!alreadyNoted(findings, fix)) {
        findings.note(FindingSeverity::Blocking, fix,
                      u"The folder %s cannot be searched by other users: the service's own user cannot reach "
                      u"image file %s in it.",
                      shown, file);
      }
    }
    *end = cut;
  }
}

}  // namespace

void noteServiceAccess(FindingList& findings, const char* path) {
  char* canonical = realpath(path, nullptr);
  auto* file = static_cast<char16_t*>(allocate(wideBytesFor(ShownCapacity)));
  auto* shown = static_cast<char16_t*>(allocate(wideBytesFor(ShownCapacity)));
  auto* quoted = static_cast<char16_t*>(allocate(wideBytesFor(ShownCapacity)));
  struct stat image {};
  if (file == nullptr || shown == nullptr || quoted == nullptr) {
    findings.note(FindingSeverity::Blocking, nullptr, u"Out of memory while checking the image.");
  } else if (canonical != nullptr && stat(canonical, &image) == 0) {
    decodeForShowing(canonical, file);
    const HiddenLocation* hidden = nullptr;
    for (const HiddenLocation& location : HiddenLocations) {
      if (std::strncmp(canonical, location.prefix, std::strlen(location.prefix)) == 0) {
        hidden = &location;
      }
    }
    if (hidden != nullptr) {
      findings.note(FindingSeverity::Blocking, u"move the image to a folder of its own, such as /srv/brantis",
                    u"Image file %s is where the unit's %s hides it from the service.", file, hidden->by);
    } else if (S_ISBLK(image.st_mode)) {
      findings.note(
          FindingSeverity::Warning, nullptr,
          u"Image %s is a block device, which the unit's PrivateDevices=yes hides from the service: "
          u"it needs a drop-in with PrivateDevices=no and a group that may read the device.",
          file);
    } else {
      noteFolders(findings, canonical, file, shown, quoted);
      if ((image.st_mode & S_IROTH) == 0) {
        char16_t fix[FindingFixCapacity];
        quoteForCommand(file, quoted, ShownCapacity);
        formatBounded(fix, FindingFixCapacity, u"chmod o+r %s", quoted);
        findings.note(FindingSeverity::Blocking, fix,
                      u"Image file %s cannot be read by other users: the service's own user cannot read it.",
                      file);
      }
    }
  }
  release(quoted);
  release(shown);
  release(file);
  free(canonical);
}

}  // namespace brantis
