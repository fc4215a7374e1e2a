#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AlertDetails.h"
#include "Buffer.h"
#include "EventPerformanceMonitor.h"
#include "FileObject.h"
#include "FileScoreCache.h"
#include "FileScoreResult.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Value.h"

namespace Value {
class Map;
}

enum FileScoreTrust : int32_t {
  TrustNotEvaluated = 0,
  TrustNotTrusted = 1,
  TrustTrusted = 2,
  TrustAllowedAfterCloudLookup = 3,
};

// Which document a build asks for.
enum FileScoreDocumentKind : int32_t {
  DocumentWithoutClassification = 1,
  DocumentProductionAlert = 2,
  DocumentDiagnosticAlert = 3,
};

// A model's answer for the file decision: whether it gave one, and whether it allows the file.
struct FileScoreVerdict {
  bool present = false;
  bool allow = false;
};

// A process section as a document wrote it, with what goes beside it.
struct FileScoreProcessSection {
  Value::Map process;
  std::optional<std::string> userName;
  std::string userDomain;
  // The real-time second the uptimes were taken at.
  int64_t seconds = 0;
};

// One file to be scored: its path, file object, the process that touched it, its content, the
// two models' results and the documents built about it.
class FileScoreEvent {
 public:
  virtual ~FileScoreEvent();
  FileScoreEvent(const FileScoreEvent&) = delete;
  FileScoreEvent& operator=(const FileScoreEvent&) = delete;

  // Documents. Selector 1 to 5 picks the sections (file, file details, process).
  virtual StatusCode BuildAlert(std::shared_ptr<Value::Map>& document, int32_t kind,
                                int32_t selector);
  virtual StatusCode SetEventFields(std::shared_ptr<Value::Map>& document, int32_t selector,
                                    bool prevention, int32_t kind);
  // Gives each enabled model's result, from the file's cached verdict or computed.
  virtual StatusCode Classify(const std::shared_ptr<Value::Map>& document) = 0;
  // Reads the file by path unless holder brings its bytes.
  virtual StatusCode OpenFile(const std::shared_ptr<const Buffer>& holder);

  // Nothing for kind 1; InvalidState for a kind other than 1 to 3.
  StatusCode GetAlertMessage(Value::Map& document, bool prevention, int32_t kind);

  const std::string& GetPath() const;
  bool IsTrusted();
  StatusCode GetVerdicts(FileScoreVerdict& production, FileScoreVerdict& diagnostic) const;
  StatusCode StopEventTimer();

  uint64_t Id() const { return id_; }
  int64_t Pid() const { return pid_; }
  int64_t Ppid() const { return ppid_; }
  const std::string& Action() const { return action_; }
  const std::string& Owner() const { return owner_; }
  const std::shared_ptr<FileObject>& GetFileObject() const { return fileObject_; }
  const std::shared_ptr<const Buffer>& Content() const { return content_; }
  bool HasContent() const { return content_ != nullptr && content_->GetSize() > 0; }
  // The version read by OpenFile, from fstat of its descriptor.
  const ScoredFileVersion& Version() const { return version_; }
  bool HasVersion() const { return versionKnown_; }
  std::shared_ptr<EventPerformanceMonitor> Monitor();

  int32_t trustState = TrustNotEvaluated;
  int32_t priority = 1;
  bool synchronous = true;
  bool classified = false;
  // A signature scan of this classification failed or timed out: its clean verdict is no
  // verdict on the signatures, so it is remembered nowhere.
  bool scanIncomplete = false;
  FileScoreResult production;
  FileScoreResult diagnostic;

  // Clears the hourly capture time and the captured digests.
  static void ResetSampleCapture();

 protected:
  FileScoreEvent(std::string path, int64_t pid, std::string action,
                 std::shared_ptr<FileObject> fileObject,
                 std::shared_ptr<EventPerformanceMonitor> monitor);

  // Adopts a non-empty holder's bytes; TooBig above the largest file scored.
  StatusCode AdoptContent(const std::shared_ptr<const Buffer>& holder);
  // What a caller that read the file itself learnt about it.
  void AdoptVersion(const ScoredFileVersion& version) {
    version_ = version;
    versionKnown_ = true;
  }
  void AdoptOwner(std::string owner) { owner_ = std::move(owner); }

 private:
  StatusCode ReadOwner(int descriptor);
  StatusCode WriteFileSection(Value::Map& document, int32_t kind, int32_t selector);
  void WriteProcessSection(Value::Map& document);
  void CaptureSample(Value::Map& ext);

  std::string workingPath_;
  const uint64_t id_;
  const int64_t pid_;
  int64_t ppid_ = 0;
  const std::string action_;
  std::shared_ptr<FileObject> fileObject_;
  std::shared_ptr<const Buffer> content_;
  ScoredFileVersion version_;
  bool versionKnown_ = false;
  std::string owner_;

  // The process section of a permission event as its first document read it: the kernel
  // holds the process until the answer, so a later document of the event writes the same.
  std::optional<FileScoreProcessSection> processSection_;

  std::shared_ptr<Value::Map> cachedDocument_;
  int32_t cachedSelector_ = 0;
  bool cachedPrevention_ = false;
  int32_t cachedKind_ = 0;

  RwLock lock_;
  std::shared_ptr<EventPerformanceMonitor> monitor_;
};

// The executable variant, the one that is created.
class FileScoreExeEvent : public FileScoreEvent {
 public:
  // fileObject may be empty; OpenFile then refuses.
  static std::shared_ptr<FileScoreExeEvent> Make(std::string path, int64_t pid,
                                                 std::string action,
                                                 std::shared_ptr<FileObject> fileObject,
                                                 std::shared_ptr<EventPerformanceMonitor> monitor);
  // The event for the file behind fd, its content read from fd alone. event must be empty;
  // a monitor given is taken over (finished when nothing is built). The version is taken again
  // for up to settleMs while it is too fresh for a verdict kept across restarts. Without a
  // wait, taken (when given) is the version the caller has just read from fd.
  static StatusCode Create(int fd, const std::string& path, int64_t pid, const std::string& action,
                           std::shared_ptr<EventPerformanceMonitor> monitor,
                           std::shared_ptr<FileScoreExeEvent>& event, uint32_t settleMs = 0,
                           const ScoredFileVersion* taken = nullptr);
  ~FileScoreExeEvent() override;

  StatusCode SetEventFields(std::shared_ptr<Value::Map>& document, int32_t selector,
                            bool prevention, int32_t kind) override;
  StatusCode OpenFile(const std::shared_ptr<const Buffer>& holder) override;
  StatusCode Classify(const std::shared_ptr<Value::Map>& document) override;

 private:
  using FileScoreEvent::FileScoreEvent;
};
