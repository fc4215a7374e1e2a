#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataStreamDocument.h"
#include "DocumentLogging.h"
#include "DocumentReplay.h"

struct msgpack_packer;

// Bytes packed object by object, as older forms or damaged records hold them.
std::string Packed(const std::function<void(msgpack_packer&)>& fill);
void PackText(msgpack_packer& packer, const std::string& text);
// The earlier stored form: one map with version 1, without the Kafka fields.
std::string FormOne(const std::string& index, const std::string& id, bool alert);

constexpr const char* kTestHostId = "4c4c4544-0042-3510-8052-b4c04f4e3332";

// Settings of a document log under a scratch state directory, with a fixed host identifier and
// maintenance waits cut to at most maxWaitMs.
struct TestSettings {
  std::atomic<bool> pruneFlushed{true};
  std::atomic<bool> smallRollover{false};
  std::atomic<uint32_t> maxWaitMs{20};
  std::vector<uint32_t> waits;  // what the maintenance asked for, in ms
  std::mutex waitsLock;
};
DocumentLogging::Environment TestEnvironment(const std::string& stateDirectory,
                                             TestSettings& settings,
                                             const std::string& hostId = kTestHostId);

// An event document with the given id as intake makes it, and its document log record.
Comms::DataStreamDocument EventOf(const std::string& id, const std::string& text = "{}");
std::shared_ptr<DocumentLogging::Document> RecordOf(const Comms::DataStreamDocument& document);

// The ids a fresh reader finds in a copy of the directory taken now, so nothing the writer
// still holds in memory counts.
std::vector<std::string> IdsOnDisk(const std::string& directory,
                                   const std::string& hostId = kTestHostId);

bool WaitUntil(const std::function<bool()>& done, uint32_t ms = 10000);

// The send loop as the replay sees it: takes batches from the replay queue and acknowledges
// each through the last-id file and the prune mark, unless paused.
class TestSender {
 public:
  TestSender(DocumentLogging::ReplayChannel& channel, DocumentLogging::Logger& logger,
             size_t batch = 200);
  ~TestSender();
  void Pause(bool paused) { paused_.store(paused); }
  // Ends the loop after the batch it is on; what it received stays readable.
  void Stop();
  std::vector<std::string> Received();
  size_t Count();

 private:
  void Run();

  DocumentLogging::ReplayChannel& channel_;
  DocumentLogging::Logger& logger_;
  size_t batch_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The replay thread of the output over a channel.
class TestReplay {
 public:
  TestReplay(DocumentLogging::ReplayChannel& channel, DocumentLogging::Logger& logger);
  ~TestReplay();

 private:
  DocumentLogging::ReplayChannel& channel_;
  std::thread thread_;
};
