#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Condition.h"
#include "DataStreamDocument.h"
#include "MaxQueue.h"
#include "StatusCode.h"

namespace DocumentLogging {

class Logger;

// What the replay needs of the output: its replay queue, the newest logged id, and its wake
// and stop.
class ReplayTarget {
 public:
  virtual ~ReplayTarget() = default;
  virtual bool Push(const std::shared_ptr<Comms::DataStreamDocument>& document) = 0;
  virtual uint64_t Size() = 0;
  virtual uint64_t MaxSize() = 0;
  // One wait for a newly logged document, at most the output's replay wait; gives the newest
  // logged id.
  virtual void WaitForLogged(std::string& newestLoggedId) = 0;
  // One wait of at most ms for the send loop to take documents.
  virtual void WaitForRoom(uint32_t ms) = 0;
  virtual bool Stopping() = 0;
};

// The plain form of that target: the replay queue, the intake's condition with the newest
// logged id, and the send loop's wake event.
class ReplayChannel : public ReplayTarget {
 public:
  using Queue = Mantice::MaxQueue<std::shared_ptr<Comms::DataStreamDocument>>;
  static constexpr uint64_t kQueueMaximum = 3200;

  bool Push(const std::shared_ptr<Comms::DataStreamDocument>& document) override;
  uint64_t Size() override { return queue.Size(); }
  uint64_t MaxSize() override { return queue.MaxSize(); }
  void WaitForLogged(std::string& newestLoggedId) override;
  void WaitForRoom(uint32_t ms) override;
  bool Stopping() override { return wake.IsStopped(); }

  // Intake, after the document log took a document; an alert wakes the replay at once.
  void NoteLogged(const std::string& id, bool alert);
  void SetReplayWait(uint32_t ms);
  // A stop's final send: the replay wakes now and waits only briefly until the drain ends.
  void Drain(bool on);
  // Ends the replay: its waits return and it stops before its next record.
  void Stop();

  Queue queue{kQueueMaximum};
  WaitEvent wake;

 private:
  Condition commsLock_;
  std::string lastLoggedId_;
  uint32_t replayWaitMs_ = 30000;
  // A wake that came while the replay was not waiting yet is kept for its next wait.
  bool wakePending_ = false;
  bool draining_ = false;
};

// Replay state, kept for the life of the replay thread.
struct Cursor {
  uint8_t position[24] = {};
  uint8_t target[24] = {};
  bool targetReached = false;
  uint64_t pushed = 0;
  uint64_t threshold = 0;
  uint64_t searched = 0;
  ReplayTarget* output = nullptr;
};

struct SearchRecord {
  uint8_t id[24] = {};
  bool found = false;
};

StatusCode FindLastSentId(const uint8_t* payload, uint32_t length, const uint8_t* id,
                          int32_t* stop, void* userData);
StatusCode OnStoredDocument(const uint8_t* payload, uint32_t length, const uint8_t* id,
                            int32_t* stop, void* userData);

// The body of "DocumentLoggingConsumerThread": resumes after the last sent id and replays every
// stored event up to the newest logged one, paced by the fill of the replay queue. Each pass
// reads only what is new since the previous one.
StatusCode RunReplay(ReplayTarget* output, Logger& logger);

}  // namespace DocumentLogging
