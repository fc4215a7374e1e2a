#include "MultiRead.h"

#include <system_error>

#include <cstring>
#include <thread>

#include "Log.h"
#include "Upload.h"

namespace symbolizer {

void Pipe::Write(const char* data, size_t size) {
  if (size == 0) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return readClosed_ || unread_ < capacity_; });
  if (readClosed_) return;
  chunks_.emplace_back(data, size);
  unread_ += size;
  changed_.notify_all();
}

void Pipe::CloseWrite(trovex::Error err) {
  std::lock_guard lock(mutex_);
  writeClosed_ = true;
  err_ = std::move(err);
  changed_.notify_all();
}

trovex::Result<size_t> Pipe::Read(char* buffer, size_t size) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return unread_ != 0 || writeClosed_; });
  if (unread_ == 0) {
    if (err_) return err_;
    return size_t{0};
  }
  size_t done = 0;
  while (done < size && !chunks_.empty()) {
    auto& front = chunks_.front();
    size_t n = std::min(size - done, front.size() - offset_);
    std::memcpy(buffer + done, front.data() + offset_, n);
    done += n;
    offset_ += n;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  unread_ -= done;
  changed_.notify_all();
  return done;
}

void Pipe::CloseRead() {
  std::lock_guard lock(mutex_);
  readClosed_ = true;
  chunks_.clear();
  offset_ = unread_ = 0;
  changed_.notify_all();
}

std::optional<http::Response> multiRead(http::BodyReader& body, const BodyConsumer& first, const BodyConsumer& second) {
  Pipe pipes[2];
  std::optional<http::Response> results[2];
  auto run = [&](int i, const BodyConsumer& consumer) {
    return std::thread([&, i] {
      results[i] = consumer(pipes[i]);
      pipes[i].CloseRead();
    });
  };
  std::thread consumers[2];
  try {
    consumers[0] = run(0, first);
    consumers[1] = run(1, second);
  } catch (const std::system_error& e) {
    // Out of threads: the request fails, the process goes on.
    for (auto& pipe : pipes) pipe.CloseWrite(trovex::Error::New(e.what()));
    for (auto& t : consumers) {
      if (t.joinable()) t.join();
    }
    return apierror::New(500, "1000", std::string("starting the upload's readers: ") + e.what());
  }
  std::optional<http::Response> copyFailed;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto got = body.Read(chunk.data(), chunk.size());
    if (!got.ok()) {
      log::Errorf("%s", got.error().Message().c_str());
      copyFailed = apierror::New(400, "1007", got.error().Message());
      for (auto& pipe : pipes) pipe.CloseWrite(got.error());
      break;
    }
    if (got.value() == 0) {
      for (auto& pipe : pipes) pipe.CloseWrite();
      break;
    }
    for (auto& pipe : pipes) pipe.Write(chunk.data(), got.value());
  }
  for (auto& t : consumers) t.join();
  if (copyFailed) return copyFailed;
  if (results[0]) return results[0];
  return results[1];
}

}  // namespace symbolizer
