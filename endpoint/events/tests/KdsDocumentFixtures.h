#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "AgentGlobals.h"
#include "Event.h"
#include "KDS.h"
#include "Value.h"

// Host and agent facts as the envelope documents fix them, and the events of the documents
// under tests/data/documents.
class KdsDocumentTest : public ::testing::Test {
 public:
  static constexpr uint64_t kTicks = 133800000000000000ull;  // 2024-12-30T02:40:00Z

 protected:

  void SetUp() override {
    AgentGlobals& g = AgentGlobals::Instance();
    g.AgentId.Set(std::string("8f2b6c1e-agent"));
    g.ManagementAgentId.Set(std::string("8f2b6c1e-agent"));
    g.HostId.Set(std::string("4d1c-host"));
    g.HostName.Set(std::string("Web-01"));
    g.FqdnEnabled.Set(false);
    g.ExtendedHostInformation.Set(false);
    DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
    DocumentEnrichment::Publish(nullptr);
  }
  void TearDown() override { DataStreams::Publish(nullptr); }

  // The document as JSON text, with the process-wide sequence number set to 0.
  static std::string Render(EventObject& event, uint8_t session, uint8_t diagnostic,
                            uint8_t third = 0) {
    Value::Map document;
    EXPECT_EQ(event.CopyDocument(document, session, diagnostic, third), 0);
    uint64_t sequence = 0;
    if (document.GetAtPath("event.sequence", sequence) == 0) {
      EXPECT_GT(sequence, 0u);
      document.SetAtPath("event.sequence", false, uint64_t{0});
    }
    return document.ToJson();
  }

  static std::string Golden(const std::string& name) {
    std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/documents/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    while (!content.empty() && content.back() == '\n') content.pop_back();
    EXPECT_FALSE(content.empty()) << name;
    return content;
  }

  static void FillExec(ProcessEvent& e) {
    e.SetTimestamp(kTicks);
    e.SetEventCreated(kTicks + 1234560);
    e.SetId(std::string("0123456789abcdef01234567"));
    e.SetEventOutcome(std::string("unknown"));
    e.SetEventCategory(TextList{"process"});
    e.AddEventTypeKds("start");
    e.AddEventAction("exec");
    e.SetEventDocType(5);
    e.SetEventMessage(std::string("Endpoint process event"));
    e.SetEgid(1000);
    e.SetRgid(1000);
    e.SetEuid(1000);
    e.SetRuid(1000);
    e.SetEffectiveUserName(std::string("user"));
    e.SetRealUserName(std::string("user"));
    e.SetProcessAncestry(TextList{"uniq-1"});
    e.SetArgs(TextList{"/usr/bin/bash", "-c", "ls"});
    e.SetCommandLine(std::string("/usr/bin/bash -c ls"));
    e.SetUniquePid(std::string("uniq-42"));
    e.SetProcessPath(FileSystemPath("/usr/bin/bash"));
    e.SetExitCode(static_cast<uint32_t>(-1));
    e.SetSha256(Sha());
    e.SetProcessName(std::string("bash"));
    e.SetPid(42);
    e.SetProcessUptime(-5);
    e.SetWorkingDirectory(FileSystemPath("/home/user"));
    e.SetParentArgs(TextList{"/sbin/init"});
    e.SetUniqueParentPid(std::string("uniq-1"));
    e.SetParentProcessPath(FileSystemPath("/usr/lib/systemd/systemd"));
    e.SetParentProcessName(std::string("systemd"));
    e.SetParentPid(1);
    // Written only with session data.
    e.SetContainerId(std::string("c0ffee"));
    e.SetContainerImageHashAll(TextList{});
    e.SetHostIp(TextList{"10.1.1.1"});
    e.SetEntryLeaderUniquePid(std::string("uniq-7"));
    e.SetEntryLeaderPid(7);
    e.SetEntryLeaderParentPid(6);
    e.SetEntryLeaderSameAsProcess(false);
    e.SetInteractive(true);
    e.SetStartTime(kTicks);
    std::vector<UserGroupNested> groups(2);
    groups[0].SetId(10);
    groups[0].SetName(std::string("wheel"));
    groups[1].SetName(std::string("audio"));
    e.SetSupplementalGroups(groups);
    e.SetProcessEffectiveUserId(1000);
    e.SetParentStartTime(kTicks);
    e.SetParentInteractive(false);
    // Written only with the diagnostic flag.
    e.SetDiagnostic(true);
    e.SetBehaviorSummaryNetworkOutgoing(TextList{"dns"});
  }

  static std::string Sha() {
    std::string text;
    for (int i = 0; i < 32; ++i) text += "ab";
    return text;
  }

  static void FillRename(FileEvent& e) {
    e.SetTimestamp(kTicks);
    e.AddEventAction("rename");
    e.SetEventCategory(TextList{"file"});
    e.SetId(std::string("0123456789abcdef01234568"));
    e.SetEventKind(std::string("event"));
    e.AddEventTypeKds("change");
    e.SetOldFileName(std::string("draft.txt"));
    e.SetOldFilePath(FileSystemPath("/tmp/draft.txt"));
    e.SetFileExtension(std::string("txt"));
    e.SetFileId(9007199254740993ull);
    e.SetFileName(std::string("final.txt"));
    e.SetFilePath(FileSystemPath("/tmp/final.txt"));
    e.SetUniquePid(std::string("uniq-42"));
    e.SetParentPid(1);
    e.SetPid(42);
  }

  static void FillConnection(NetworkEvent& e) {
    e.SetTimestamp(kTicks);
    e.SetDestinationAddress(std::string("93.184.216.34"));
    e.SetDestinationBytes(static_cast<uint64_t>(-1));
    e.SetDestinationIpAddress(std::string("93.184.216.34"));
    e.SetDestinationPort(443);
    e.AddEventAction("connection_attempted");
    e.SetEventCategory(TextList{"network"});
    e.SetId(std::string("0123456789abcdef01234569"));
    e.AddEventTypeKds("start");
    e.SetNetworkDirection(std::string("egress"));
    e.SetNetworkTransport(std::string("tcp"));
    e.SetNetworkType(std::string("ipv4"));
    e.SetUniquePid(std::string("uniq-42"));
    e.SetProcessName(std::string("curl"));
    e.SetPid(42);
    e.SetSourceAddress(std::string("10.0.0.5"));
    e.SetSourcePort(51000);
    e.SetEuid(0);
    e.SetEventDocType(4);
    // Fields no document shows.
    e.SetSocketId(77);
    e.SetInBytes(12);
  }
};
