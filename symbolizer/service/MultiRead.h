#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Error.h"
#include "HttpServer.h"

namespace symbolizer {

// One writer, one reader, at most `capacity` bytes unread. A reader that closes its end early
// has the rest dropped, so that the writer never waits on it.
class Pipe {
 public:
  explicit Pipe(size_t capacity = 1 << 20) : capacity_(capacity) {}

  void Write(const char* data, size_t size);
  // The reader sees the end of the stream, or `err` once the unread bytes are taken.
  void CloseWrite(trovex::Error err = {});
  // Zero bytes at the end.
  trovex::Result<size_t> Read(char* buffer, size_t size);
  void CloseRead();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // into chunks_.front()
  size_t unread_ = 0;
  const size_t capacity_;
  bool writeClosed_ = false, readClosed_ = false;
  trovex::Error err_;
};

// A consumer of one copy of the body; a reply when it failed.
using BodyConsumer = std::function<std::optional<http::Response>(Pipe&)>;

// Hands the body piece by piece to both consumers, the first before the second, each on its
// own thread. The reply of the first failure in this order: the copy (400, code 1007), the
// first consumer, the second.
std::optional<http::Response> multiRead(http::BodyReader& body, const BodyConsumer& first, const BodyConsumer& second);

}  // namespace symbolizer
