#pragma once

#include <string>

#include "ClientIface.h"

namespace Comms {

// Appends each document as one JSON line to a local file. The file is never removed or
// truncated below what was written, so documents shipped before a reconfiguration or a
// restart stay.
class FileClient : public ClientIface {
 public:
  explicit FileClient(std::string path) : path_(std::move(path)) {}

  bool IsAlive(uint64_t& httpCode) override {
    httpCode = 0;
    return true;
  }
  bool IsAlive(int32_t& status) override {
    status = StatusCode::Success;
    return true;
  }
  std::string Name() override { return "File"; }
  OutputType Type() override { return OutputType::File; }
  void NextHost() override {}
  size_t CurrentHostIndex() override { return 0; }
  size_t HostCount() override { return 0; }
  size_t BatchSize() override { return 0; }
  StatusCode Send(DocumentList& pending, DocumentList& sent, std::string& lastId) override;

  const std::string& Path() const { return path_; }

  // The line of one document, without its line end.
  static std::string LineOf(const DataStreamDocument& document);

 private:
  std::string path_;
};

}  // namespace Comms
