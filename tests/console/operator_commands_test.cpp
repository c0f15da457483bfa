/*
 * Runs tables of operator input through parseOperatorCommand, which takes a pointer and a length
 * and answers with one command, None for a blank line or Unknown for anything else.
 */
#include "console/operator_commands.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brantis {
namespace {

TEST(OperatorCommands, ReadsOneWordPerLine) {
  struct Case {
    const char* line;
    OperatorCommand command;
  };
  // Case and surrounding blanks, tabs and carriage returns do not matter, but the word must be
  // complete: "sta" and "starts" are both Unknown. Only clients takes an option, once and set
  // apart by blanks.
  const Case cases[] = {
      {"start", OperatorCommand::Start},
      {"stop", OperatorCommand::Stop},
      {"multicast", OperatorCommand::Multicast},
      {"stop-multicast", OperatorCommand::StopMulticast},
      {"pause", OperatorCommand::Pause},
      {"resume", OperatorCommand::Resume},
      {"clients", OperatorCommand::Clients},
      {"status", OperatorCommand::Status},
      {"quit", OperatorCommand::Quit},
      {"  Start\r", OperatorCommand::Start},
      {"\tCLIENTS  ", OperatorCommand::Clients},
      {"", OperatorCommand::None},
      {" \t\r", OperatorCommand::None},
      {"sta", OperatorCommand::Unknown},
      {"starts", OperatorCommand::Unknown},
      {"stop multicast", OperatorCommand::Unknown},
      {"stop-", OperatorCommand::Unknown},
      {"quit now", OperatorCommand::Unknown},
      {"exit", OperatorCommand::Unknown},
      {"clients --json", OperatorCommand::ClientsJson},
      {" Clients \t --JSON\r", OperatorCommand::ClientsJson},
      {"clients --jso", OperatorCommand::Unknown},
      {"clients--json", OperatorCommand::Unknown},
      {"clients --json --json", OperatorCommand::Unknown},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(parseOperatorCommand(entry.line, strlen(entry.line)), entry.command)
        << '"' << entry.line << '"';
  }
}

// The length alone ends the line: 4 bytes of "quitXYZ" are quit, 3 are not. A zero byte within the
// length is no terminator either, so "stop" followed by one is Unknown.
TEST(OperatorCommands, ReadsOnlyTheGivenLength) {
  const char buffer[] = "quitXYZ";
  EXPECT_EQ(parseOperatorCommand(buffer, 4), OperatorCommand::Quit);
  EXPECT_EQ(parseOperatorCommand(buffer, 3), OperatorCommand::Unknown);
  const char withNul[] = {'s', 't', 'o', 'p', '\0', 'x'};
  EXPECT_EQ(parseOperatorCommand(withNul, sizeof withNul), OperatorCommand::Unknown);
}

}  // namespace
}  // namespace brantis
