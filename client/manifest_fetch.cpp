/*
 * Gets the image's block digests from the server and later repairs the blocks that do not match
 * them; both jobs go through requestData, which turns a cancelled, lost or silent connection into
 * an exit status. fetchManifest runs first: discover polls until the manifest is ready,
 * fetchRecords fills session.blockDigests and session.blockZeros and checks them against the
 * announced digest, then the verifier is started and tied to TARGET. settleVerification relies on
 * that verifier once the data is stored, and returns at once when it is not active. A status other
 * than ExitSuccess is passed up unchanged.
 */
#include "client/manifest_fetch.h"

#include <cstring>

#include "client/seconds_text.h"
#include "platform/memory.h"
#include "protocol/byte_order.h"
#include "protocol/image_digest.h"
#include "protocol/manifest_messages.h"

namespace brantis {

namespace {

// Between looks at a manifest that is being computed.
constexpr uint32_t ComputingLookMs = 100;
// Between progress lines while it is being computed.
constexpr uint32_t ComputingSayMs = 5000;
// Whole records per piece, as many as one data reply carries.
constexpr uint32_t RecordsPerPiece = MaxDataRequest / ManifestRecordSize;

// The filter handed to exchange(): the two refusing statuses count as answers too, so a refused
// request comes back at once as a reply instead of running into the timeout.
bool answersDataRequest(const ServerMessage& message) {
  return message.type == MsgData || isStatus(message, StatusDataUnavailable) ||
         isStatus(message, StatusRefused);
}

// One data request and its reply's bytes; false with *status set when there are none.
bool requestData(SessionState& session, uint64_t position, uint16_t count, const char* doing,
                 ServerMessage* reply, ExitStatus* status) {
  uint8_t request[DataRequestLength];
  const Next next =
      session.exchange(request, buildDataRequest(request, position, count), &answersDataRequest, reply);
  if (next == Next::Cancelled) {
    *status = ExitInterrupted;
    return false;
  }
  if (next == Next::Gone) {
    *status = session.gone(doing);
    return false;
  }
  if (next == Next::TimedOut) {
    session.say(MessageKind::Error, "the server did not answer within %s s while %s",
                secondsText(session.settings.timeoutMs).text, doing);
    *status = ExitServerGone;
    return false;
  }
  // The length is tested before the position is read, so a short reply is not read past its end.
  // It also lets callers subtract DataReplyHeader from the length of a MsgData reply without
  // wrapping below zero. The echoed position ties the reply to this request.
  if (reply->type == MsgData && (reply->length < DataReplyHeader || readLe64(reply->bytes + 4) != position)) {
    session.say(MessageKind::Error, "the server's data reply does not match the request while %s", doing);
    *status = ExitServerGone;
    return false;
  }
  *status = ExitSuccess;
  // True means an answer came, not that it holds data: a refusing status gets here too, so callers
  // must test reply->type before they touch the bytes.
  return true;
}

// `digest` must point to Sha256::Size raw bytes, and `hex` must have room for Sha256HexCapacity
// characters.
void hexOf(const uint8_t* digest, char* hex) {
  Sha256 value;
  std::memcpy(value.bytes, digest, Sha256::Size);
  sha256ToHex(value, hex);
}

// Without a manifest nothing is checked; a restore with --no-verify asked for none, and
// goes on as without the manifest's zero flags.
void sayNoManifest(SessionState& session, Verification verification, const char* reason) {
  // Leaves report.verification at the Off that fetchManifest set, and prints no warning.
  if (session.settings.mode == TargetMode::Restore && !session.settings.verify) {
    return;
  }
  session.report.verification = verification;
  session.say(MessageKind::Warning, "the copy could not be verified: %s", reason);
}

// The capabilities once the manifest is ready (or known to be missing): *have false when the
// session goes on without it.
ExitStatus discover(SessionState& session, ManifestCapabilities* capabilities, bool* have) {
  *have = false;
  uint64_t lastDone = 0;
  // This deadline limits a standstill, not the whole wait: it is pushed back whenever blocksDone
  // changes, so a long computation may take many times timeoutMs as long as it moves.
  uint64_t progressDeadline = after(session.settings.timeoutMs);
  // Zero makes the first pass that finds the manifest still being computed say so immediately;
  // later lines are ComputingSayMs apart.
  uint64_t nextSay = 0;
  for (;;) {
    ServerMessage reply;
    ExitStatus status = ExitSuccess;
    if (!requestData(session, ManifestDiscoveryPosition, ManifestDiscoveryCount,
                     "asking for the image manifest", &reply, &status)) {
      return status;
    }
    // A status reply instead of data is how a server without a manifest answers the discovery
    // position. That is no error here: *have stays false and the session goes on.
    if (reply.type != MsgData) {
      sayNoManifest(session, Verification::NoManifest, "the server has no image manifest");
      return ExitSuccess;
    }
    const CapabilitiesCheck check =
        readManifestCapabilities(reply.bytes + DataReplyHeader, reply.length - DataReplyHeader, capabilities);
    // These two cases are tolerated, while anything else that is not Good ends the session below.
    // The state is looked at only after Good, since the fields are not relied on otherwise.
    if (check == CapabilitiesCheck::UnknownVersion ||
        (check == CapabilitiesCheck::Good && capabilities->state == ManifestState::Unavailable)) {
      sayNoManifest(session, Verification::Unavailable,
                    check == CapabilitiesCheck::UnknownVersion
                        ? "the server's image manifest is of a later version"
                        : "the server's image manifest is unavailable");
      return ExitSuccess;
    }
    if (check != CapabilitiesCheck::Good) {
      session.say(MessageKind::Error, "the server's answer about its image manifest is malformed");
      return ExitServerGone;
    }
    // Compared before the state is looked at, so a manifest for an image of another size ends the
    // session right away instead of after a wait for its hashing.
    if (capabilities->imageSize != session.imageSize) {
      session.say(MessageKind::Error, "the server's image manifest is for %llu bytes, its image holds %llu",
                  static_cast<unsigned long long>(capabilities->imageSize),
                  static_cast<unsigned long long>(session.imageSize));
      return ExitServerGone;
    }
    if (capabilities->state == ManifestState::Ready) {
      *have = true;
      return ExitSuccess;
    }
    // Being computed: wait while it moves on.
    if (capabilities->blocksDone != lastDone) {
      lastDone = capabilities->blocksDone;
      progressDeadline = after(session.settings.timeoutMs);
    } else if (now() >= progressDeadline) {
      session.say(MessageKind::Error, "the server's image manifest made no progress within %s s",
                  secondsText(session.settings.timeoutMs).text);
      return ExitTimedOut;
    }
    if (now() >= nextSay) {
      session.say(MessageKind::Info, "waiting for the server's image manifest: %llu of %llu blocks hashed",
                  static_cast<unsigned long long>(capabilities->blocksDone),
                  static_cast<unsigned long long>(capabilities->blockCount));
      nextSay = after(ComputingSayMs);
    }
    // A false return means the wait was cancelled, which ends the polling without a message here.
    if (!session.pause(ComputingLookMs)) {
      return ExitInterrupted;
    }
  }
}

// The digests of a whole block of zeros and of the image's last block of zeros.
struct ZeroDigests {
  Sha256 whole;
  Sha256 last;

  bool compute(uint64_t imageSize) {
    // An image of two whole blocks and 10 bytes has a tail of 10, so `last` is the digest of 10
    // zeros. With a tail of 0 the last block is a full one and both digests are equal.
    const uint64_t tail = imageSize % ManifestWireBlockSize;
    return sha256OfZeros(ManifestWireBlockSize, &whole) &&
           sha256OfZeros(tail != 0 ? tail : ManifestWireBlockSize, &last);
  }
  bool matches(uint64_t block, uint64_t blocks, const Sha256& digest) const {
    // The last block is tested by index, so in an image of a single block, block 0 is compared
    // with `last`, which may be shorter than a whole block.
    const Sha256& expected = block + 1 == blocks ? last : whole;
    return std::memcmp(expected.bytes, digest.bytes, Sha256::Size) == 0;
  }
};

// The records, piece by piece, into session.blockDigests; then the image digest they give
// against the announced one.
ExitStatus fetchRecords(SessionState& session, const ManifestCapabilities& capabilities) {
  const uint64_t blocks = capabilities.blockCount;
  // An empty image still allocates one element, so that a null pointer can only mean that memory
  // ran out. Both arrays belong to the session and stay with it when a later step fails.
  session.blockDigests = static_cast<Sha256*>(allocate((blocks != 0 ? blocks : 1) * sizeof(Sha256)));
  session.blockZeros = static_cast<uint8_t*>(allocate(blocks != 0 ? blocks : 1));
  ZeroDigests zeroDigests;
  if (session.blockDigests == nullptr || session.blockZeros == nullptr ||
      !zeroDigests.compute(session.imageSize)) {
    session.say(MessageKind::Error, "out of memory for the image manifest");
    return ExitFailure;
  }
  // No increment here: the inner loop moves `block` on as it stores records. If a piece held 30
  // records, 70 blocks would be asked for as 30, 30 and 10.
  for (uint64_t block = 0; block < blocks;) {
    const uint64_t left = blocks - block;
    const uint32_t records = static_cast<uint32_t>(left < RecordsPerPiece ? left : RecordsPerPiece);
    const uint32_t count = records * ManifestRecordSize;
    ServerMessage reply;
    ExitStatus status = ExitSuccess;
    // Records lie one after another from ManifestPieceBase on, so block n's record starts n *
    // ManifestRecordSize further. The count is at most MaxDataRequest, which must fit in 16 bits
    // for this cast to keep it whole.
    if (!requestData(session, ManifestPieceBase + block * ManifestRecordSize, static_cast<uint16_t>(count),
                     "fetching the image manifest", &reply, &status)) {
      return status;
    }
    // The length must match exactly: the loop below reads `records` records from the reply without
    // looking at its length again.
    if (reply.type != MsgData || reply.length - DataReplyHeader != count) {
      session.say(MessageKind::Error,
                  "the server's image manifest is malformed: block %llu is not sent whole",
                  static_cast<unsigned long long>(block));
      return ExitServerGone;
    }
    for (uint32_t i = 0; i < records; ++i, ++block) {
      bool zeros = false;
      // A block marked as zeros is never asked for: its digest must be that of its zero bytes.
      if (!readManifestRecord(reply.bytes + DataReplyHeader + i * ManifestRecordSize,
                              session.blockDigests[block].bytes, &zeros) ||
          (zeros && !zeroDigests.matches(block, blocks, session.blockDigests[block]))) {
        session.say(MessageKind::Error, "the server's image manifest is malformed at block %llu",
                    static_cast<unsigned long long>(block));
        return ExitServerGone;
      }
      session.blockZeros[block] = zeros ? 1 : 0;
    }
  }
  Sha256 digest;
  if (!imageDigestOf(ManifestWireBlockSize, session.imageSize, session.blockDigests, blocks, &digest)) {
    session.say(MessageKind::Error, "out of memory for the image manifest");
    return ExitFailure;
  }
  // The records are tied to the announced digest here. As --expect-digest was compared with that
  // same announced digest, this step is what extends the comparison to the single block digests.
  if (std::memcmp(digest.bytes, capabilities.imageDigest, Sha256::Size) != 0) {
    session.say(MessageKind::Error,
                "the server's image manifest does not match the image digest it announced");
    return ExitServerGone;
  }
  return ExitSuccess;
}

}  // namespace

ExitStatus fetchBlock(SessionState& session, uint64_t block) {
  const uint64_t start = session.verifier.blockStart(block);
  const uint64_t end = start + session.verifier.blockLength(block);
  for (uint64_t position = start; position < end;) {
    const uint64_t left = end - position;
    // Asks for at most MaxDataRequest bytes, so a larger block takes several requests; the last
    // one carries what is left.
    const uint32_t count = static_cast<uint32_t>(left < MaxDataRequest ? left : MaxDataRequest);
    ServerMessage reply;
    ExitStatus status = ExitSuccess;
    if (!requestData(session, position, static_cast<uint16_t>(count), "fetching a block again", &reply,
                     &status)) {
      return status;
    }
    if (reply.type != MsgData || reply.length - DataReplyHeader != count) {
      session.say(MessageKind::Error, "the server could not send the data at %llu",
                  static_cast<unsigned long long>(position));
      return ExitIncomplete;
    }
    iovec piece{const_cast<uint8_t*>(reply.bytes + DataReplyHeader), count};
    // Goes through the same store() as other data, so a verifier set with verifyWith hears of
    // these bytes and can check the block once it is complete.
    const int error = session.target.store(position, &piece, 1);
    if (error != 0) {
      session.say(MessageKind::Error, "cannot write %s: %s", session.settings.target, strerror(error));
      return ExitTargetError;
    }
    // Counted after the store succeeded, so a piece that could not be written is not in the total.
    session.report.tcpBytes += count;
    position += count;
  }
  return ExitSuccess;
}

namespace {

// Every queued check done; false (said) when a block could not be read back.
bool checksDrained(SessionState& session) {
  const int error = session.verifier.drain();
  if (error != 0) {
    session.say(MessageKind::Error, "cannot read back %s: %s", session.settings.target, strerror(error));
    return false;
  }
  return true;
}

}  // namespace

ExitStatus fetchManifest(SessionState& session) {
  // Set before the early returns, which leave it as the result when no verification takes place.
  session.report.verification = Verification::Off;
  const bool restore = session.settings.mode == TargetMode::Restore;
  // Without an expected digest, a Validate run has no use for the manifest, so the server is not
  // even asked.
  if (!restore && !session.settings.expectDigestGiven) {
    return ExitSuccess;
  }
  ManifestCapabilities capabilities{};
  bool have = false;
  const ExitStatus discovered = discover(session, &capabilities, &have);
  if (discovered != ExitSuccess) {
    return discovered;
  }
  char hex[Sha256HexCapacity];
  if (session.settings.expectDigestGiven) {
    // An expected digest makes the manifest mandatory: what discover lets pass as going on without
    // one is refused here, even with --no-verify.
    if (!have) {
      session.say(MessageKind::Error, "--expect-digest: the server offers no image digest to compare");
      return ExitDigestRefused;
    }
    hexOf(capabilities.imageDigest, hex);
    if (std::memcmp(capabilities.imageDigest, session.settings.expectDigest, Sha256::Size) != 0) {
      char expected[Sha256HexCapacity];
      hexOf(session.settings.expectDigest, expected);
      session.say(MessageKind::Error,
                  "the session's image digest is %s, not the expected %s; nothing was written", hex,
                  expected);
      return ExitDigestRefused;
    }
  }
  if (!have) {
    return ExitSuccess;
  }
  // Done again because the block above is skipped when no digest was expected, which would leave
  // `hex` unset.
  hexOf(capabilities.imageDigest, hex);
  std::memcpy(session.report.imageDigest, hex, sizeof(session.report.imageDigest));
  if (!restore) {
    return ExitSuccess;
  }
  // Fetched for every restore: its zero flags spare the blocks of zeros, its digests steer
  // --delta, and unless --no-verify they check each block.
  const ExitStatus fetched = fetchRecords(session, capabilities);
  if (fetched != ExitSuccess) {
    return fetched;
  }
  // With --no-verify the records stay in the session for their zero flags and for --delta, but no
  // verifier is started, and stores are not reported to one.
  if (!session.settings.verify) {
    return ExitSuccess;
  }
  if (!session.verifier.start(session.imageSize, session.blockDigests, session.settings.corruptBlock)) {
    session.say(MessageKind::Error, "out of memory for the block checks");
    return ExitFailure;
  }
  // Tied to TARGET after start() has succeeded and before this function returns, so the stores
  // that follow are reported to a verifier that already has its digests.
  session.target.verifyWith(&session.verifier);
  session.say(MessageKind::Info,
              "image digest %s (%llu blocks); each block will be verified as it is written", hex,
              static_cast<unsigned long long>(capabilities.blockCount));
  return ExitSuccess;
}

ExitStatus settleVerification(SessionState& session) {
  if (!session.verifier.active()) {
    return ExitSuccess;
  }
  uint64_t block = 0;
  for (;;) {
    // Drained on each pass, because a block fetched again has its check queued by the store.
    // Asking for unchecked blocks before that check is done could take a good block for a failed
    // one.
    if (!checksDrained(session)) {
      return ExitTargetError;
    }
    if (!session.verifier.nextUnchecked(block, &block)) {
      break;
    }
    const uint64_t start = session.verifier.blockStart(block);
    const uint64_t end = start + session.verifier.blockLength(block);
    // Rearmed before the fetch, so that the new bytes are checked again. The result serves as the
    // count of failures: if block 7 fails, 1 leads to another fetch; if it fails again, 2 ends the
    // session with ExitVerifyFailed.
    if (session.verifier.rearm(block) >= 2) {
      session.say(
          MessageKind::Error,
          "block %llu of the image (bytes %llu to %llu) failed its check twice: %s does not hold the image",
          static_cast<unsigned long long>(block), static_cast<unsigned long long>(start),
          static_cast<unsigned long long>(end), session.settings.target);
      return ExitVerifyFailed;
    }
    session.say(MessageKind::Warning, "block %llu (bytes %llu to %llu) failed its check; fetching it again",
                static_cast<unsigned long long>(block), static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end));
    // Stored again, the block is checked again; the loop looks at it once more.
    const ExitStatus fetched = fetchBlock(session, block);
    if (fetched != ExitSuccess) {
      return fetched;
    }
  }
  // Reached only when the search finds no unchecked block after a drain; the error returns above
  // leave the report as it was.
  session.report.verification = Verification::Verified;
  return ExitSuccess;
}

}  // namespace brantis
