#include "EventUpdater.h"

#include <gtest/gtest.h>

#include <map>

#include "support/LogCapture.h"

namespace {

struct Classified {
  std::string type;
  std::string action;
};

// Written out here apart from the updater's own tables.
const std::map<uint32_t, Classified> kProcessExpected = {
    {1, {"start", "start"}},         {2, {"end", "end"}},
    {3, {"info", "already_running"}}, {5, {"start", "exec"}},
    {6, {"change", "uid_change"}},   {7, {"change", "gid_change"}},
    {8, {"change", "session_id_change"}}, {9, {"start", "fork"}},
    {10, {"start", "remote_thread"}}, {12, {"start", "process_open"}},
    {13, {"info", "text_output"}},   {14, {"start", "memfd_create"}},
    {15, {"start", "shmget"}},       {16, {"start", "ptrace"}},
    {17, {"start", "load_module"}},
};

struct NetworkExpected {
  std::string networkType;
  std::string outcome;  // empty: the outcome set before stays
  std::string type;
  std::string protocol;
  std::string action;
};

std::map<uint32_t, NetworkExpected> NetworkTable() {
  const std::pair<uint32_t, NetworkExpected> v4[] = {
      {12, {"ipv4", "unknown", "start", "", "connection_attempted"}},
      {13, {"ipv4", "", "end", "", "disconnect_received"}},
      {15, {"ipv4", "success", "start", "", "connection_accepted"}},
      {16, {"ipv4", "unknown", "start", "", "connection_attempted"}},
      {17, {"ipv4", "", "protocol", "http", "http_request"}},
      {18, {"ipv4", "", "start", "", "udp_datagram_incoming"}},
      {19, {"ipv4", "", "start", "", "icmp_incoming"}},
      {20, {"ipv4", "", "start", "", "udp_datagram_outgoing"}},
      {21, {"ipv4", "", "start", "", "icmp_outgoing"}},
  };
  std::map<uint32_t, NetworkExpected> table;
  uint32_t v6 = 55;
  for (const auto& [opcode, row] : v4) {
    table[opcode] = row;
    NetworkExpected six = row;
    six.networkType = "ipv6";
    table[v6++] = six;
  }
  return table;
}

TEST(EventUpdater, ProcessOpcodes) {
  for (uint32_t opcode = 0; opcode <= 64; ++opcode) {
    SCOPED_TRACE(opcode);
    LogCapture log({LogError});
    ProcessEvent event(false);
    event.SetOpcode(opcode);
    event.SetEventCategory(TextList{"file"});
    EventUpdater::UpdateProcessEvent(&event);

    EXPECT_EQ(event.GetEventCategory(), (TextList{"process", "file"}));
    EXPECT_EQ(event.GetEventDocType(), 5u);
    EXPECT_EQ(event.GetEventMessage(), "Zivededi process event");
    EXPECT_EQ(event.GetEventOutcome(), "unknown");
    const auto found = kProcessExpected.find(opcode);
    if (found != kProcessExpected.end()) {
      EXPECT_EQ(event.GetEventTypeKds(), TextList{found->second.type});
      EXPECT_EQ(event.GetEventAction(), TextList{found->second.action});
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    EXPECT_FALSE(event.HasEventTypeKds());
    EXPECT_FALSE(event.HasEventAction());
    if (opcode == 11) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(log.Count("Invalid Process Event opcode: [" + std::to_string(opcode) + "]"), 1u);
    }
  }
}

TEST(EventUpdater, NetworkOpcodes) {
  const auto table = NetworkTable();
  for (uint32_t opcode = 0; opcode <= 64; ++opcode) {
    SCOPED_TRACE(opcode);
    LogCapture log({LogError});
    NetworkEvent event(false);
    event.SetOpcode(opcode);
    event.SetEventOutcome(std::string("failure"));
    EventUpdater::UpdateNetworkEvent(&event);

    EXPECT_EQ(event.GetEventCategory(), TextList{"network"});
    EXPECT_EQ(event.GetEventDocType(), 4u);
    EXPECT_EQ(event.GetEventMessage(), "Zivededi network event");
    const auto found = table.find(opcode);
    if (found == table.end()) {
      EXPECT_EQ(event.GetEventOutcome(), "failure");
      EXPECT_FALSE(event.HasNetworkType());
      EXPECT_FALSE(event.HasEventTypeKds());
      EXPECT_FALSE(event.HasEventAction());
      EXPECT_FALSE(event.HasNetworkProtocolKds());
      EXPECT_EQ(log.Count("Invalid Network Event opcode: [" + std::to_string(opcode) + "]"), 1u);
      continue;
    }
    const NetworkExpected& row = found->second;
    EXPECT_EQ(event.GetNetworkType(), row.networkType);
    EXPECT_EQ(event.GetEventOutcome(), row.outcome.empty() ? "failure" : row.outcome);
    EXPECT_EQ(event.GetEventTypeKds(), TextList{row.type});
    EXPECT_EQ(event.GetEventAction(), TextList{row.action});
    EXPECT_EQ(event.HasNetworkProtocolKds(), !row.protocol.empty());
    if (!row.protocol.empty()) {
      EXPECT_EQ(event.GetNetworkProtocolKds(), row.protocol);
    }
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(EventUpdater, WithoutOpcodeOnlyTheClassFields) {
  ProcessEvent process(false);
  process.SetEventOutcome(std::string("success"));
  EventUpdater::UpdateProcessEvent(&process);
  EXPECT_EQ(process.GetEventCategory(), TextList{"process"});
  EXPECT_EQ(process.GetEventMessage(), "Zivededi process event");
  EXPECT_EQ(process.GetEventOutcome(), "success");
  EXPECT_FALSE(process.HasEventAction());
  EXPECT_FALSE(process.HasEventTypeKds());

  NetworkEvent network(false);
  EventUpdater::UpdateNetworkEvent(&network);
  EXPECT_EQ(network.GetEventCategory(), TextList{"network"});
  EXPECT_EQ(network.GetEventDocType(), 4u);
  EXPECT_EQ(network.GetEventOutcome(), "unknown");
  EXPECT_FALSE(network.HasEventMessage());
  EXPECT_FALSE(network.HasNetworkType());
}

TEST(EventUpdater, NullEventIsTraced) {
  LogCapture log({LogTrace});
  EventUpdater::UpdateProcessEvent(nullptr);
  EventUpdater::UpdateNetworkEvent(nullptr);
  EXPECT_EQ(log.Count("Cleanup status (Unexpected failure)"), 2u);
}

}  // namespace
