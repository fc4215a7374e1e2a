#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "KDS.h"
#include "PerfProcessEnrich.h"
#include "PipelineFixture.h"
#include "support/FakeClock.h"

namespace {

// The agent and host the documents name, whatever the program's other tests left.
class RoadDocuments : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    AgentGlobals& globals = AgentGlobals::Instance();
    globals.AgentId.Set(std::string("road-agent"));
    globals.ManagementAgentId.Set(std::string("road-management"));
    globals.HostId.Set(std::string("road-host"));
    globals.HostName.Set(std::string("build-07"));
    globals.FqdnEnabled.Set(false);
    globals.ExtendedHostInformation.Set(false);
    DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
    DocumentEnrichment::Publish(nullptr);
  }
  void TearDown() override {
    DataStreams::Publish(nullptr);
    PipelineTest::TearDown();
  }
};

constexpr uint64_t kSecond = 1'000'000'000;

// The document's JSON as sent, with its id and sequence number, which count every event of the
// program, put as its place in the run.
std::string Numbered(const DocumentConsumer::Received& document, size_t place) {
  std::string json = document.json;
  const auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = json.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) json.replace(at, from.size(), to);
  };
  std::string id;
  uint64_t sequence = 0;
  EXPECT_EQ(document.document.GetAtPath("event.id", id), StatusCode::Success);
  EXPECT_EQ(document.document.GetAtPath("event.sequence", sequence), StatusCode::Success);
  replace("\"id\":\"" + id + "\"", "\"id\":\"" + std::to_string(place) + "\"");
  replace("\"sequence\":" + std::to_string(sequence) + ",",
          "\"sequence\":" + std::to_string(place) + ",");
  return json;
}

std::string Recorded(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/documents/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The enrichment thread's documents for a realistic mix, both aggregators on, byte for byte
// as recorded: shells forking workers that exec, write, rename and delete files, connect out
// and end; a shell that execs in place; connections folded with their end. A change to a
// document builder, a merge, the sender or the order of what leaves shows here.
TEST_F(RoadDocuments, ARealisticMixLeavesTheRecordedDocumentsInOrder) {
  FakeClock clock;
  clock.Set(CLOCK_REALTIME, 1'735'526'400 * kSecond);
  clock.Set(CLOCK_BOOTTIME, 86'400 * kSecond);
  clock.Set(CLOCK_MONOTONIC, 86'400 * kSecond);
  processAggregator_.Configure(true);
  networkAggregator_.Configure(true);
  Pipe(Scan(100, 1, "/usr/bin/bash"));
  Pipe(Scan(101, 1, "/usr/sbin/sshd"));
  for (int32_t step = 0; step < 3; ++step) {
    const int32_t pid = 200 + step;
    const std::string name = "/tmp/build-" + std::to_string(step);
    Pipe(Fork(pid, step == 2 ? 101 : 100, kTicks + 10 * step));
    Pipe(Exec(pid, "/usr/bin/cc", {"cc", "-c", name + ".c", "-o", name + ".o"}, kTicks + 10 * step + 1));
    Pipe(FileAt(0, pid, name + ".o"));
    Pipe(FileAt(3, pid, name + ".o"));
    Pipe(FileAt(2, pid, name + ".c"));
    Pipe(Connection(12, pid, "10.0.0.1", 40000 + step, "10.3.0.9", 443));
    auto end = Connection(13, pid, "10.0.0.1", 40000 + step, "10.3.0.9", 443);
    end->SetSourceBytes(512 + step);
    end->SetDestinationBytes(4096);
    Pipe(end);
    Pipe(Event(ProcessOpcode::Termination, pid, kTicks + 10 * step + 5));
  }
  Pipe(Exec(100, "/usr/bin/vim", {"vim", "notes.txt"}, kTicks + 100));
  Pipe(FileAt(1, 100, "/home/alice/notes.txt"));
  std::vector<std::shared_ptr<::Event>> held;
  processAggregator_.DrainAll(held);
  networkAggregator_.DrainAll(held);
  for (const auto& event : held) sender_->Send(event);

  std::string sent;
  const std::vector<Received> documents = Sent();
  for (size_t i = 0; i < documents.size(); ++i) sent += Numbered(documents[i], i) + "\n";
  EXPECT_EQ(sent, Recorded("road-mix.ndjson"));
}

}  // namespace
