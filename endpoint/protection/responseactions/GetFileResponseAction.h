#pragma once

#include <cstdint>
#include <string>

#include "ResponseActionTransaction.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

// Sends one file of the host to the file API as a password-protected zip, a quarantined file
// with its content from before quarantine.
namespace GetFileResponseAction {

constexpr const char* kCommand = "get-file";
// Pending plus uploading.
constexpr size_t kMaxInFlight = 10;
constexpr uint32_t kMaxLinksFollowed = 40;

struct FileProperties {
  std::string sha256;
  std::string path;
  std::string directory;
  std::string fileName;
  std::string fileExtension;
  std::string targetPath;
  uint32_t size = 0;
  std::string created;
  std::string mtime;
  std::string accessed;
  std::string type;
  int64_t inode = -1;
  int64_t uid = -1;
  int64_t gid = -1;
  std::string mode;
  std::string mountpoint;
};

class GetFileTransaction : public ResponseActions::CountedTransaction {
 public:
  GetFileTransaction() : CountedTransaction(true, 4) {}
  StatusCode WriteTypeKeys(Value::Map& map) const override;
  StatusCode ReadTypeKeys(const Value::Map& map) override;

  std::string path;
  FileProperties properties;
  uint32_t zipSize = 0;
  std::string zipSha256;
};

// The agent channel's call for "get-file": checked, stored in state 2 and queued, or answered
// at once with its failure.
void Handle(const std::string& command, const std::string& comment, const std::string& actionId,
            int64_t received, const std::string& path, bool valid);

// The state-2 work: properties, one snapshot of the file (or the restored quarantine sample),
// upload.zip in the transaction folder; state 3 stored. 0 when done.
StatusCode ProcessFile(GetFileTransaction& transaction);

// The link chain from path to a path that is no link; relative contents resolve against the
// folder of the link holding them. InvalidFile after kMaxLinksFollowed links.
StatusCode ResolveLinkChain(const std::string& path, std::string& target);

// The upload.info text of the archive.
std::string UploadInfoText(const GetFileTransaction& transaction);

StatusCode CollectFileProperties(const FileProperties& properties, Value::Map& map);
StatusCode WriteUploadInfo(const GetFileTransaction& transaction, Value::Map& map);

// Answers the transaction with status unless skipResponse, then removes its directory.
void BuildResult(const GetFileTransaction& transaction, int32_t status, bool skipResponse);

// Loads the stored transactions: state 2 to the pending list, later states to the upload list.
StatusCode ResumeTransactions();

// One pass of each thread: false when its list was empty or the component stops.
bool ProcessNext();
bool UploadNext();

intptr_t ProcessThreadBody(void* unused);
intptr_t UploadThreadBody(void* unused);

// For tests.
size_t PendingCount();
size_t UploadCount();
void ResetForTest();

}  // namespace GetFileResponseAction
