#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataStreamDocument.h"
#include "StatusCode.h"

namespace Comms {

enum class OutputType : uint32_t { None = 0, Trovex = 1, Drevlo = 2, File = 3, Kafka = 4 };

using DocumentList = std::vector<std::shared_ptr<DataStreamDocument>>;

// What the send loop drives, whatever the configured output is.
class ClientIface {
 public:
  static constexpr int64_t kCheckIntervalNs = 300'000'000'000;

  virtual ~ClientIface() = default;

  // Tests the current host; a failure moves the client to its next host.
  virtual bool IsAlive(uint64_t& httpCode) = 0;
  virtual bool IsAlive(int32_t& status) = 0;
  virtual std::string Name() = 0;
  virtual OutputType Type() = 0;
  virtual void NextHost() = 0;
  virtual size_t CurrentHostIndex() = 0;
  virtual size_t HostCount() = 0;
  // 0: no preference.
  virtual size_t BatchSize() = 0;
  // Moves what it delivered, in order, to the end of sent; removes from pending what it drops
  // for good; leaves the rest pending in order. lastId only ever rises, and only to an event
  // document below every event left pending (see RaiseMark).
  virtual StatusCode Send(DocumentList& pending, DocumentList& sent, std::string& lastId) = 0;

  // Steady-clock nanoseconds when the connection was last found usable; 0: test it first.
  int64_t LastContact() const { return lastContactNs_.load(std::memory_order_acquire); }
  void SetLastContact(int64_t ns) { lastContactNs_.store(ns, std::memory_order_release); }
  int64_t CheckInterval() const { return kCheckIntervalNs; }

 private:
  std::atomic<int64_t> lastContactNs_{0};
};

// The resume mark means that every event document up to it is acknowledged: it takes the
// newest event of done (delivered or dropped) that lies below every event still pending.
void RaiseMark(std::string& mark, const DocumentList& done, const DocumentList& pending);

}  // namespace Comms
