#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace symbolizer {

class WriteRecord;

// An upload being served, known to the process while it runs, so that a shutdown that cannot
// wait for it can say what it leaves in the database.
class InFlightUpload {
 public:
  // what: "ranges for FILEID" and the like; writes: the upload's client's record.
  InFlightUpload(std::string what, std::shared_ptr<WriteRecord> writes);
  ~InFlightUpload();
  InFlightUpload(const InFlightUpload&) = delete;
  InFlightUpload& operator=(const InFlightUpload&) = delete;

  // Documents written or deleted outside the client's bulk indexer (a stored part, an undo).
  void Stored(int64_t documents) { outside_ += documents; }
  // The documents of the upload in the database now.
  uint64_t Documents() const;
  const std::string& What() const { return what_; }

 private:
  std::string what_;
  std::shared_ptr<WriteRecord> writes_;
  std::atomic<int64_t> outside_{0};
};

// "ranges for X: 12 documents" for each upload in progress, joined by "; "; empty when none.
std::string InFlightUploadsReport();

}  // namespace symbolizer
