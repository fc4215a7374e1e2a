#include "InFlightUploads.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "TrovexClient.h"

namespace symbolizer {

namespace {
std::mutex inFlightMutex;
std::vector<const InFlightUpload*> inFlight;
}  // namespace

InFlightUpload::InFlightUpload(std::string what, std::shared_ptr<WriteRecord> writes)
    : what_(std::move(what)), writes_(std::move(writes)) {
  std::lock_guard lock(inFlightMutex);
  inFlight.push_back(this);
}

InFlightUpload::~InFlightUpload() {
  std::lock_guard lock(inFlightMutex);
  std::erase(inFlight, this);
}

uint64_t InFlightUpload::Documents() const {
  const int64_t total = int64_t(writes_ ? writes_->CreatedCount() : 0) + outside_.load();
  return uint64_t(std::max<int64_t>(total, 0));
}

std::string InFlightUploadsReport() {
  std::lock_guard lock(inFlightMutex);
  std::string out;
  for (const InFlightUpload* upload : inFlight) {
    if (!out.empty()) out += "; ";
    out += upload->What() + ": " + std::to_string(upload->Documents()) + " documents";
  }
  return out;
}

}  // namespace symbolizer
