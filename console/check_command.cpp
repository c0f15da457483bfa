#include "console/check_command.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "console/console_loop.h"
#include "console/expected_digest.h"
#include "console/server_settings.h"
#include "platform/memory.h"
#include "session/multicast_server.h"
#include "support/start_findings.h"
#include "support/utf8_codec.h"
#include "ui/startup_config.h"

namespace brantis {

namespace {

// A rendered finding in UTF-8: up to three bytes for each UTF-16 unit.
constexpr int32_t LineBytes = static_cast<int32_t>(FindingTextCapacity * 3);
// The image digest's line, or why there is none (a file's name in it).
constexpr size_t DigestLineBytes = 4096 + 256;

const char* labelOf(FindingSeverity severity) {
  switch (severity) {
    case FindingSeverity::Ok:
      return "ok";
    case FindingSeverity::Warning:
      return "warning";
    case FindingSeverity::Blocking:
      return "error";
  }
  // Reached only by a value outside the named ones. The switch has no default, so a compiler can
  // warn about a new severity without a label.
  return "error";
}

// What --check says about the image digest: the manifest's line, and the comparison with the
// expected digest when one is given.
struct DigestLines {
  char* digest;  // empty: no line
  bool had;
  char* expected;  // empty: none expected
  bool matches;
};

// The findings, then the lines about the image digest (a warning when it was not had; an error
// when it is not the expected one), then the count.
void printFindings(const FindingList& findings, const DigestLines& lines, FILE* out, char16_t* line,
                   char* encoded) {
  for (uint32_t i = 0; i < findings.count(); ++i) {
    renderFinding(findings[i], line, FindingTextCapacity);
    if (encodeUtf8(encoded, LineBytes, line, -1) <= 0) {
      encoded[0] = 0;
    }
    fprintf(out, "%s: %s\n", labelOf(findings[i].severity), encoded);
  }
  uint32_t warnings = findings.countOf(FindingSeverity::Warning);
  if (lines.digest[0] != 0) {
    fprintf(out, "%s: %s\n", lines.had ? "ok" : "warning", lines.digest);
    warnings += lines.had ? 0 : 1;
  }
  uint32_t errors = findings.countOf(FindingSeverity::Blocking);
  if (lines.expected[0] != 0) {
    fprintf(out, "%s: %s\n", lines.matches ? "ok" : "error", lines.expected);
    errors += lines.matches ? 0 : 1;
  }
  fprintf(out, "%u error(s), %u warning(s): %s\n", errors, warnings,
          errors == 0 ? "the server can start" : "the server would not start");
  fflush(out);
}

// Progress of the digest's computation on standard error, at each quarter.
void printProgress(void* context, uint64_t done, uint64_t count) {
  auto* quarter = static_cast<uint32_t*>(context);
  if (count == 0 || done >= count || *quarter >= 4 || done * 4 < count * *quarter) {
    return;
  }
  fprintf(stderr, "image manifest: %llu of %llu blocks hashed (%llu %%)\n",
          static_cast<unsigned long long>(done), static_cast<unsigned long long>(count),
          static_cast<unsigned long long>(done * 100 / count));
  while (*quarter < 4 && done * 4 >= count * *quarter) {
    ++*quarter;
  }
}

// Has the image digest with progress on standard error, and compares it with the expected one.
void checkDigest(MulticastServer& server, const ServerSettings& settings, DigestLines& lines) {
  if (!settings.manifest) {
    snprintf(lines.digest, DigestLineBytes, "Image manifest off: no image digest");
    lines.had = true;
    return;
  }
  uint32_t quarter = 1;
  Sha256 digest{};
  lines.had = server.digestHere(printProgress, &quarter, &digest, lines.digest, DigestLineBytes);
  if (!lines.had && lines.digest[0] == 0) {
    snprintf(lines.digest, DigestLineBytes, "Image manifest not computed: out of memory");
  }
  if (settings.expectedDigest[0] != 0) {
    char hex[Sha256HexCapacity];
    sha256ToHex(digest, hex);
    lines.matches = compareWithExpected(lines.had ? hex : nullptr, settings.expectedDigest, lines.expected,
                                        DigestLineBytes);
  }
}

// The unit's settings files: a check of one of them is a check for the service, whose own
// user reads the image with no rights of its own.
constexpr const char* ServiceSettingsFolder = "/etc/brantis/";

bool checksForService(const char* settingsFile) {
  if (settingsFile == nullptr) {
    return false;
  }
  char* canonical = realpath(settingsFile, nullptr);
  const bool under =
      canonical != nullptr && strncmp(canonical, ServiceSettingsFolder, strlen(ServiceSettingsFolder)) == 0;
  free(canonical);
  return under;
}

}  // namespace

int runStartCheck(const StartupArguments& startup, const ServerSettings& settings, FILE* out) {
  // Configured and checked, never started: nothing reports, so nothing observes it.
  auto* server = new (std::nothrow) MulticastServer;
  auto* findings = new (std::nothrow) FindingList;
  auto* line = static_cast<char16_t*>(allocate(wideBytesFor(FindingTextCapacity)));
  auto* encoded = static_cast<char*>(allocate(static_cast<size_t>(LineBytes)));
  DigestLines lines{static_cast<char*>(allocate(DigestLineBytes)), false,
                    static_cast<char*>(allocate(DigestLineBytes)), true};
  int status = 0;
  SessionSettings folder;
  folder.given = SettingsStateFolder;
  folder.stateFolder = settings.stateFolder;
  if (server == nullptr || !server->created() || findings == nullptr || line == nullptr ||
      encoded == nullptr || lines.digest == nullptr || lines.expected == nullptr ||
      configureServer(*server, startup, folder) != 0) {
    status = static_cast<int>(ExitOutOfMemory);
  } else {
    server->reviewStart(*findings);
    if (checksForService(settings.settingsFile)) {
      findings->note(FindingSeverity::Ok, nullptr,
                     u"The settings file is under /etc/brantis: the image's files are judged as the service "
                     u"unit's own user opens them.");
      server->reviewServiceAccess(*findings);
    }
    status = findings->countOf(FindingSeverity::Blocking) == 0 ? 0 : ExitStartRefused;
    lines.digest[0] = 0;
    lines.expected[0] = 0;
    if (status == 0) {
      checkDigest(*server, settings, lines);
      status = lines.matches ? 0 : ExitStartRefused;
    }
    printFindings(*findings, lines, out, line, encoded);
  }
  release(lines.expected);
  release(lines.digest);
  release(encoded);
  release(line);
  delete findings;
  delete server;
  return status;
}

}  // namespace brantis
