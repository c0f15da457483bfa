#include "console/check_command.h"

#include <new>

#include "console/console_loop.h"
#include "multicast/image_manifest.h"
#include "multicast/manifest_cache.h"
#include "multicast/manifest_task.h"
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

void printFindings(const FindingList& findings, FILE* out, char16_t* line, char* encoded) {
  for (uint32_t i = 0; i < findings.count(); ++i) {
    renderFinding(findings[i], line, FindingTextCapacity);
    if (encodeUtf8(encoded, LineBytes, line, -1) <= 0) {
      encoded[0] = 0;
    }
    fprintf(out, "%s: %s\n", labelOf(findings[i].severity), encoded);
  }
  const uint32_t errors = findings.countOf(FindingSeverity::Blocking);
  const uint32_t warnings = findings.countOf(FindingSeverity::Warning);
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

void printOutcome(const ManifestSource& source, const ManifestReport& report, const ImageManifest& manifest,
                  const char* folder, FILE* out) {
  const ManifestFailure& failure = report.failure;
  if (report.folderError != 0) {
    fprintf(stderr, "no manifest cache (%s): the image digest is computed at every check\n",
            report.folderError < 0 ? "no state folder is known" : folder);
  }
  switch (failure.outcome) {
    case ManifestOutcome::Done: {
      char hex[Sha256HexCapacity];
      sha256ToHex(manifest.imageDigest(), hex);
      char how[64];
      if (report.fromCache) {
        snprintf(how, sizeof how, "read from the cache");
      } else {
        snprintf(how, sizeof how, "computed in %.1f s", report.seconds);
      }
      fprintf(out, "Image digest: %s (%llu blocks of 1 MiB, %llu of them zeros; %s)\n", hex,
              static_cast<unsigned long long>(manifest.blockCount()),
              static_cast<unsigned long long>(manifest.zeroBlockCount()), how);
      break;
    }
    case ManifestOutcome::Stopped:
    case ManifestOutcome::OutOfMemory:
      fprintf(out, "Image digest: not computed: out of memory\n");
      break;
    case ManifestOutcome::Unreadable:
      fprintf(out, "Image digest: not computed: %s cannot be read (error %d)\n",
              source.path(failure.failedFile), failure.error);
      break;
    case ManifestOutcome::Changed:
      fprintf(out, "Image digest: not computed: %s changed while it was hashed\n",
              source.path(failure.failedFile));
      break;
  }
  fflush(out);
}

// The image's digest, from the cache or computed here; false when memory ran out.
bool printImageDigest(MulticastServer& server, const char* stateFolder, FILE* out) {
  auto* source = new (std::nothrow) ManifestSource;
  auto* manifest = new (std::nothrow) ImageManifest;
  auto* folder = static_cast<char*>(allocate(ManifestFolderCapacity));
  bool gathered = source != nullptr && manifest != nullptr && folder != nullptr;
  if (gathered) {
    CriticalSectionHold hold(server.files.criticalSection);
    gathered = source->gather(server.files);
  }
  const bool done = gathered || (source != nullptr && source->unreadableFile()[0] != 0);
  if (!gathered && done) {
    fprintf(out, "Image digest: not computed: %s cannot be read (error %d)\n", source->unreadableFile(),
            source->unreadableError());
  } else if (gathered) {
    folder[0] = 0;
    const std::atomic<bool> stop{false};
    uint32_t quarter = 1;
    const ManifestJob job{source, defaultManifestWorkers(), &stop, printProgress, &quarter};
    const ManifestReport report =
        obtainManifest(*source, stateFolder, job, manifest, folder, ManifestFolderCapacity);
    printOutcome(*source, report, *manifest, folder, out);
  }
  release(folder);
  delete manifest;
  delete source;
  return done;
}

}  // namespace

int runStartCheck(const StartupArguments& startup, const char* stateFolder, FILE* out) {
  auto* server = new (std::nothrow) CheckedServer;
  auto* findings = new (std::nothrow) FindingList;
  auto* line = static_cast<char16_t*>(allocate(wideBytesFor(FindingTextCapacity)));
  auto* encoded = static_cast<char*>(allocate(static_cast<size_t>(LineBytes)));
  int status = 0;
  if (server == nullptr || findings == nullptr || line == nullptr || encoded == nullptr ||
      configureServer(*server, startup) != 0) {
    status = static_cast<int>(ExitOutOfMemory);
  } else {
    reviewStart(*server, true, *findings);
    printFindings(*findings, out, line, encoded);
    status = findings->countOf(FindingSeverity::Blocking) == 0 ? 0 : ExitStartRefused;
    if (status == 0 && !printImageDigest(*server, stateFolder, out)) {
      status = static_cast<int>(ExitOutOfMemory);
    }
  }
  release(encoded);
  release(line);
  delete findings;
  delete server;
  return status;
}

}  // namespace brantis
