#include "ui/client_columns.h"

#include "server/server_reports.h"
#include "ui/texts.h"

namespace brantis {

namespace {

struct FlagRule {
  uint32_t flag;
  uint32_t textId;
};

// Each table is tried in order; the first flag present decides.
constexpr FlagRule StatusRules[] = {
    {Dropping, TextOffline},
    {Busy, TextBusy},
    {Ready, TextReady},
};

constexpr FlagRule InformationRules[] = {
    {InfoAckPending, TextInformationAckPending},       {InstructionsPending, TextInstructionsPending},
    {RecastRequested, TextRequestingRecast},           {RecastPending, TextWaitingForRecast},
    {MulticastAckPending, TextWaitingForMulticastAck},
};

constexpr FlagRule OperationRules[] = {
    {OpRestore, TextRestore},
    {OpValidate, TextValidate},
};

// Flags Dropping and Ready together give TextOffline from StatusRules, because Dropping stands
// first. With no rule matching, the caller's fallback is returned.
template <uint32_t Count>
uint32_t firstMatch(const FlagRule (&rules)[Count], uint32_t flags, uint32_t otherwise) {
  for (const FlagRule& rule : rules) {
    if ((flags & rule.flag) != 0) {
      return rule.textId;
    }
  }
  return otherwise;
}

// Indexed by ClientColumn, so the entries must keep that enum's order.
constexpr uint32_t ColumnHeaders[ClientColumnCount] = {
    TextIpHeader,        TextStatusHeader, TextInformationHeader, TextProgramHeader,
    TextOperationHeader, TextWaitsHeader,  TextLostHeader,
};

}  // namespace

uint32_t clientColumnHeaderId(uint32_t column) {
  return column < ClientColumnCount ? ColumnHeaders[column] : 0;
}

// A client with none of the three flags still gets a status, TextConnected.
uint32_t statusTextId(uint32_t flags) { return firstMatch(StatusRules, flags, TextConnected); }

uint32_t informationTextId(uint32_t flags) { return firstMatch(InformationRules, flags, 0); }

uint32_t operationTextId(uint32_t flags) { return firstMatch(OperationRules, flags, TextUnknown); }

}  // namespace brantis
