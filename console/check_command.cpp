/*
 * Configures a server from the start-up arguments, lets reviewStart fill a list of findings and
 * prints that list with a closing count. runStartCheck allocates everything up front and passes
 * the two text buffers down, where each finding reuses them. Blocking findings alone turn a
 * finished check into a refusal; warnings are printed and counted but leave the status at 0.
 */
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

void printFindings(const FindingList& findings, FILE* out, char16_t* line, char* encoded) {
  for (uint32_t i = 0; i < findings.count(); ++i) {
    renderFinding(findings[i], line, FindingTextCapacity);
    // A text that cannot be encoded still gets its line, with the label alone, so the lines match
    // the counts below.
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

}  // namespace

int runStartCheck(const StartupArguments& startup, FILE* out) {
  auto* server = new (std::nothrow) CheckedServer;
  auto* findings = new (std::nothrow) FindingList;
  auto* line = static_cast<char16_t*>(allocate(wideBytesFor(FindingTextCapacity)));
  auto* encoded = static_cast<char*>(allocate(static_cast<size_t>(LineBytes)));
  int status = 0;
  // Evaluated left to right, so configureServer runs only once all four allocations have
  // succeeded; its own failure is reported as out of memory too.
  if (server == nullptr || findings == nullptr || line == nullptr || encoded == nullptr ||
      configureServer(*server, startup) != 0) {
    status = static_cast<int>(ExitOutOfMemory);
  } else {
    reviewStart(*server, true, *findings);
    printFindings(*findings, out, line, encoded);
    status = findings->countOf(FindingSeverity::Blocking) == 0 ? 0 : ExitStartRefused;
  }
  release(encoded);
  release(line);
  delete findings;
  delete server;
  return status;
}

}  // namespace brantis
