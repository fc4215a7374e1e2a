#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Event.h"
#include "Log.h"

namespace {

std::vector<std::string> fieldsCaptured;

void CaptureFieldsLog(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  fieldsCaptured.emplace_back(text);
}

class UnassignedReports : public ::testing::Test {
 protected:
  void SetUp() override {
    fieldsCaptured.clear();
    Log::AddHandler(LogDebug, CaptureFieldsLog);
  }
  void TearDown() override { Log::RemoveHandler(LogDebug, CaptureFieldsLog); }
  bool Reported(const std::string& key) const {
    for (const std::string& line : fieldsCaptured) {
      if (line.find("Accessing [" + key + "] when unassigned!!!") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(UnassignedReports, GetOfUnassignedFieldReportsItsKeyAndReturnsTheStoredValue) {
  ProcessEvent event(false);
  EXPECT_EQ(event.GetPid(), 0);
  EXPECT_TRUE(Reported("Event::Pid"));
  EXPECT_TRUE(event.GetArgs().empty());
  EXPECT_TRUE(Reported("ProcessEvent::Args"));
  fieldsCaptured.clear();
  EXPECT_EQ(event.GetId(), "");
  EXPECT_EQ(event.GetMemfdFlags(), 0u);
  EXPECT_TRUE(fieldsCaptured.empty()) << "keyless fields are read without a report";

  event.SetCommandLine(std::string("/bin/true -x"));
  event.ClearCommandLine();
  EXPECT_FALSE(event.HasCommandLine());
  fieldsCaptured.clear();
  EXPECT_EQ(event.GetCommandLine(), "/bin/true -x");
  EXPECT_TRUE(Reported("Event::CommandLine"));
}

TEST(EventFields, NewProcessEventHasOnlyTheTwoArgumentCountsAssigned) {
  ProcessEvent event(false);
  EXPECT_TRUE(event.HasArgsCount());
  EXPECT_TRUE(event.HasParentArgsCount());
  EXPECT_FALSE(event.HasArgs());
  EXPECT_FALSE(event.HasId());
  EXPECT_EQ(event.GetEventType(), EventType::Process);
  EXPECT_FALSE(event.HasProcessBit(0));
  EXPECT_TRUE(event.HasProcessBit(5));
  EXPECT_TRUE(event.HasProcessBit(19));
}

// Each setter sets exactly its own bit, including the top bits of the process words.
TEST(EventFields, SetterSetsOnlyItsPresenceBit) {
  struct Case {
    const char* name;
    void (*set)(ProcessEvent&);
    unsigned bit;
  };
  const Case cases[] = {
      {"SessionLeaderSupplementalGroups",
       [](ProcessEvent& e) { e.SetSessionLeaderSupplementalGroups({}); }, 63},
      {"ContainerImageTag", [](ProcessEvent& e) { e.SetContainerImageTag(TextList{"v1"}); }, 127},
      {"PtraceData", [](ProcessEvent& e) { e.SetPtraceData(7); }, 163},
      {"HasContainerInfo", [](ProcessEvent& e) { e.SetHasContainerInfo(true); }, 0},
  };
  for (const Case& c : cases) {
    ProcessEvent event(false);
    c.set(event);
    for (unsigned bit = 0; bit < 164; ++bit) {
      const bool expected = bit == c.bit || bit == 5 || bit == 19;
      EXPECT_EQ(event.HasProcessBit(bit), expected) << c.name << " bit " << bit;
    }
  }
  NetworkEvent network(false);
  network.SetSourceBytes(10);
  network.SetNetworkType(std::string("ipv4"));
  for (unsigned bit = 0; bit < 37; ++bit) {
    EXPECT_EQ(network.HasNetworkBit(bit), bit == 36 || bit == 34) << bit;
  }
}

TEST(EventFields, ArgumentListSettersStoreTheirCount) {
  ProcessEvent event(false);
  event.SetArgs(TextList{});
  EXPECT_TRUE(event.HasArgs());
  EXPECT_EQ(event.GetArgsCount(), 0u);

  TextList parentArgs{"sh", "-c", "ls"};
  event.SetParentArgs(std::move(parentArgs));
  EXPECT_TRUE(parentArgs.empty());
  EXPECT_EQ(event.GetParentArgsCount(), 3u);

  event.SetEntryLeaderArgs(TextList{"login"});
  EXPECT_TRUE(event.HasEntryLeaderArgsCount());
  EXPECT_EQ(event.GetEntryLeaderArgsCount(), 1u);
  event.SetEntryLeaderArgsCount(9);
  EXPECT_EQ(event.GetEntryLeaderArgsCount(), 9u);
  EXPECT_EQ(event.GetEntryLeaderArgs().size(), 1u);
}

TEST(EventFields, SettersByCopyAndMoveAndListAdders) {
  NetworkEvent event(false);
  std::string address = "10.0.0.1";
  event.SetDestinationAddress(address);
  EXPECT_EQ(address, "10.0.0.1");
  event.SetDestinationAddress(std::move(address));
  EXPECT_TRUE(address.empty());
  EXPECT_EQ(event.GetDestinationAddress(), "10.0.0.1");

  event.AddTotalOutBytes(100);
  event.AddTotalOutBytes(50);
  EXPECT_EQ(event.GetTotalOutBytes(), 150u);
  EXPECT_TRUE(event.HasNetworkBit(5));

  event.AddEventAction("first");
  event.AddEventAction("second");
  EXPECT_EQ(event.GetEventAction(), (TextList{"second", "first"}));
}

TEST(EventFields, NestedListGetReturnsIndependentCopies) {
  ProcessEvent event(false);
  std::vector<UserGroupNested> groups(2);
  groups[0].SetId(10);
  groups[1].SetName(std::string("wheel"));
  event.SetSupplementalGroups(std::move(groups));

  std::vector<UserGroupNested> copy = event.GetSupplementalGroups();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].GetId(), 10u);
  EXPECT_TRUE(copy[0].IsDocumentDirty());
  copy[0].SetId(99);
  EXPECT_FALSE(copy[1].HasId());
  EXPECT_EQ(event.GetSupplementalGroups()[0].GetId(), 10u);
}

TEST(EventFields, FilePathKeepsItsComponents) {
  FileEvent event(false);
  event.SetFilePath(FileSystemPath("/usr//bin/env"));
  EXPECT_EQ(event.GetFilePath().Text(), "/usr//bin/env");
  EXPECT_EQ(event.GetFilePath().Components(), (TextList{"usr", "bin", "env"}));
  EXPECT_EQ(event.GetEventType(), EventType::File);
}

TEST(EventFields, HiddenWordMarksTheThreeEventFields) {
  ProcessEvent event(false);
  for (unsigned bit = 0; bit < 43; ++bit) {
    EXPECT_EQ(event.HasEventHidden(bit), bit == 0 || bit == 1 || bit == 6) << bit;
  }
}

}  // namespace
