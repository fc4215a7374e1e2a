#pragma once

#include <cstdint>
#include <string>

#include "ResponseActionTransaction.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

// Places a file of the file API into the work directory ("upload"): downloaded into the
// transaction directory, checked against its SHA-256, then renamed into place with the owner's
// execute bit added.
namespace PutFileResponseAction {

constexpr const char* kCommand = "upload";
constexpr size_t kMaxPending = 10;
constexpr uint32_t kMaxFileSize = 104857600;
constexpr size_t kMaxFileNameBytes = 255;
constexpr const char* kDownloadName = "download.tmp";
constexpr const char* kFilePath = "/api/hubrik/file/";

class PutFileTransaction : public ResponseActions::CountedTransaction {
 public:
  PutFileTransaction() : CountedTransaction(false, 3) {}
  StatusCode WriteTypeKeys(Value::Map& map) const override;
  StatusCode ReadTypeKeys(const Value::Map& map) override;

  // The file name; fileId (of CountedTransaction) names it in the file API.
  std::string path;
  std::string fileSha256;
  uint32_t fileSize = 0;
  bool overwrite = false;
  std::string targetPath;
};

// A name that stays inside the work directory: not empty, ".", "..", no "/" or NUL, at most
// 255 bytes.
bool IsBareFileName(const std::string& name);

// The "upload" action's parameters: 0 with every output set, or ExternalFailure (logged) with
// them untouched, the name cleared when it is not a bare file name.
StatusCode ParseParameters(const Value::Map& data, const std::string& command, std::string& fileName,
                           std::string& fileSha256, std::string& fileId, uint32_t& fileSize,
                           bool& overwrite);

// The agent channel's call for "upload": checked, stored in state 2 and queued, or answered at
// once with its failure.
void Handle(const std::string& command, const std::string& comment, const std::string& actionId,
            int64_t received, const std::string& path, const std::string& fileSha256,
            const std::string& fileId, uint32_t fileSize, bool overwrite, bool valid);

// Brings the file into place: 0 when the target holds file_sha256. A transaction in state 3
// places its stored download again; one without it downloads anew.
StatusCode Download(PutFileTransaction& transaction);

// Checks the stored download against file_sha256 and renames a checked copy into the work
// directory (AlreadyExists when the target exists and overwrite is off).
StatusCode PlaceDownload(PutFileTransaction& transaction);

// Answers the transaction with status unless skipResponse, then removes its directory.
void BuildResult(const PutFileTransaction& transaction, int32_t status, bool skipResponse);

// Loads the stored transactions in states 2 and 3 into the pending list.
StatusCode ResumeTransactions();

// One pass of the thread: false when the list was empty or the component stops.
bool ProcessNext();
intptr_t ThreadBody(void* unused);

// For tests.
size_t PendingCount();
void ResetForTest();

}  // namespace PutFileResponseAction
