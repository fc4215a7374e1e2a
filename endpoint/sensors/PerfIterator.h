#pragma once

#include <cstdint>
#include <memory>

#include "Buffer.h"
#include "EventLoop.h"
#include "StatusCode.h"

class PerfGroupManager;

// The ring of one CPU: a control page whose head the kernel advances and whose tail the reader
// advances, then a power-of-two data area. Records are read in place; one that wraps around
// the end is assembled in a one-page scratch buffer. The record handed out last stays valid
// until the next one of this ring is fetched, which releases it to the kernel.
class PerfIterator {
 public:
  static constexpr uint64_t kDataPages = 512;

  explicit PerfIterator(PerfGroupManager* manager);
  ~PerfIterator();
  PerfIterator(const PerfIterator&) = delete;
  PerfIterator& operator=(const PerfIterator&) = delete;

  // Maps (page size × 513) bytes of the descriptor and prepares reading.
  StatusCode Map(int fd, uint64_t pageSize);
  // Prepares reading over a control page and dataSize bytes of data behind it at base +
  // pageSize, which the caller keeps alive (a mapping or a test's memory).
  StatusCode Attach(void* base, uint64_t pageSize, uint64_t dataSize);
  void Unmap();

  // The next record, or null when the ring has nothing more for now.
  const uint8_t* Next();

  int Descriptor() const { return fd_; }
  void SetDescriptor(int fd) { fd_ = fd; }
  bool Mapped() const { return control_ != nullptr; }
  EventLoop::Io& Watcher() { return io_; }
  uint64_t ReadPosition() const { return readPosition_; }

 private:
  static void OnReadable(void* context);
  void Refresh();
  void DropSnapshot();
  // Copies length bytes that start bytesToEnd before the end of the data into the scratch.
  const uint8_t* Assemble(uint64_t bytesToEnd, uint64_t length);

  EventLoop::Io io_;
  PerfGroupManager* manager_;
  int fd_ = -1;
  void* mapping_ = nullptr;
  uint64_t mappingLength_ = 0;
  void* control_ = nullptr;
  uint64_t available_ = 0;
  uint64_t readPosition_ = 0;
  uint64_t commitPosition_ = 0;
  const uint8_t* data_ = nullptr;
  uint64_t dataSize_ = 0;
  uint64_t mask_ = 0;
  uint64_t headSnapshot_ = 0;
  uint64_t headPosition_ = 0;
  Buffer scratch_;
};
