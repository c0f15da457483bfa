#include "console/check_command.h"

#include <new>

#include "console/console_loop.h"
#include "platform/memory.h"
#include "session/multicast_server.h"
#include "session/start_review.h"
#include "support/start_findings.h"
#include "support/utf8_codec.h"
#include "ui/startup_config.h"

namespace brantis {

namespace {

// A server that is configured and checked, never started: nothing reports to it.
class CheckedServer final : public MulticastServer {
 public:
  void onStateChange(int32_t) override {}
  void onMulticastDone() override {}
};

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
  return "error";
}

// The findings, then the line about the image digest (a warning when it was not had; none when
// digest is empty), then the count.
void printFindings(const FindingList& findings, const char* digest, bool digestHad, FILE* out, char16_t* line,
                   char* encoded) {
  for (uint32_t i = 0; i < findings.count(); ++i) {
    renderFinding(findings[i], line, FindingTextCapacity);
    if (encodeUtf8(encoded, LineBytes, line, -1) <= 0) {
      encoded[0] = 0;
    }
    fprintf(out, "%s: %s\n", labelOf(findings[i].severity), encoded);
  }
  uint32_t warnings = findings.countOf(FindingSeverity::Warning);
  if (digest[0] != 0) {
    fprintf(out, "%s: %s\n", digestHad ? "ok" : "warning", digest);
    warnings += digestHad ? 0 : 1;
  }
  const uint32_t errors = findings.countOf(FindingSeverity::Blocking);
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

}  // namespace

int runStartCheck(const StartupArguments& startup, const char* stateFolder, FILE* out) {
  auto* server = new (std::nothrow) CheckedServer;
  auto* findings = new (std::nothrow) FindingList;
  auto* line = static_cast<char16_t*>(allocate(wideBytesFor(FindingTextCapacity)));
  auto* encoded = static_cast<char*>(allocate(static_cast<size_t>(LineBytes)));
  auto* digest = static_cast<char*>(allocate(DigestLineBytes));
  int status = 0;
  if (server == nullptr || findings == nullptr || line == nullptr || encoded == nullptr ||
      digest == nullptr || configureServer(*server, startup) != 0) {
    status = static_cast<int>(ExitOutOfMemory);
  } else {
    reviewStart(*server, true, *findings);
    status = findings->countOf(FindingSeverity::Blocking) == 0 ? 0 : ExitStartRefused;
    bool digestHad = false;
    digest[0] = 0;
    if (status == 0) {
      uint32_t quarter = 1;
      digestHad =
          server->manifest.setStateFolder(stateFolder) &&
          server->manifest.digestHere(server->files, printProgress, &quarter, digest, DigestLineBytes);
      if (!digestHad && digest[0] == 0) {
        snprintf(digest, DigestLineBytes, "Image manifest not computed: out of memory");
      }
    }
    printFindings(*findings, digest, digestHad, out, line, encoded);
  }
  release(digest);
  release(encoded);
  release(line);
  delete findings;
  delete server;
  return status;
}

}  // namespace brantis
