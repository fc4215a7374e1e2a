#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CallbackRegistry.h"
#include "DocumentVolumeMonitor.h"
#include "EnrichFixture.h"
#include "EventDocumentSender.h"
#include "EventFilterList.h"
#include "FileObjectInMemoryCache.h"
#include "NetworkEventAggregator.h"
#include "NetworkEventEnrich.h"
#include "ProcessEventAggregator.h"
#include "QueueThread.h"
#include "UniqueLimits.h"
#include "support/DocumentConsumer.h"
#include "Value.h"

// The enrichment thread over private collaborators: the fixture host's process cache, fresh
// aggregators (off until a test enables them), a callback registry whose callbacks log what
// they saw, and an in-process consumer standing in for the output.
class PipelineTest : public EnrichTest {
 protected:
  using Received = DocumentConsumer::Received;

  void SetUp() override;
  void TearDown() override;

  void Pipe(const std::shared_ptr<::Event>& event) { thread_->RunPipeline(event); }

  // Registers a callback that appends "name:pid" to seen_.
  void AddCallback(const std::string& name);
  // Trusts documents whose process.name is in the set; an empty set has no entries.
  static void TrustNames(std::set<std::string> names);

  // What the consumer got.
  std::vector<Received> Sent() { return consumer_.Documents(); }
  size_t SentCount() { return consumer_.Count(); }
  std::vector<std::string> Seen();
  // A text field of the i-th sent document; "<none>" when it lacks one.
  std::string SentText(size_t i, const std::string& path);

  std::shared_ptr<ProcessCacheEntry> Cached(uint32_t pid);

  static std::shared_ptr<NetworkEvent> Connection(uint32_t opcode, int32_t pid,
                                                  const std::string& source, uint32_t sourcePort,
                                                  const std::string& destination,
                                                  uint32_t destinationPort);
  static std::shared_ptr<FileEvent> FileAt(uint32_t opcode, int32_t pid, const std::string& path);

  NetworkEventEnrich network_;
  FileObjectInMemoryCache files_{FileObjectInMemoryCache::kDefaultCapacity};
  CallbackRegistry callbacks_;
  ProcessEventAggregator processAggregator_;
  NetworkEventAggregator networkAggregator_;
  DocumentVolumeMonitor volume_;
  EventFilterList filters_;
  UniqueLimits limits_;
  std::atomic<uint32_t> sendMask_{14};
  std::unique_ptr<EventDocumentSender> sender_;
  std::unique_ptr<QueueThread> thread_;
  EventQueueType queue_{20000};

  std::atomic<bool> uninstall_{false};
  std::atomic<bool> cpuLimit_{true};
  std::atomic<int> sleeps_{0};
  DocumentConsumer consumer_;

 private:
  struct CallbackRecord {
    PipelineTest* test;
    std::string name;
  };
  static void Record(std::shared_ptr<::Event>* event, void* user);

  Mutex seenLock_;
  std::vector<std::string> seen_;
  std::vector<std::unique_ptr<CallbackRecord>> records_;
};
