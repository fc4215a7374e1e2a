#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "File.h"
#include "LoggingFile.h"
#include "Mutex.h"
#include "StatusCode.h"

class WaitEvent;

// The thread "FileLogThread": appends the queued records as JSON lines to "endpoint-NNNNNN.log"
// in the log directory, starts a new file once one reaches its maximum size and keeps the
// newest closed ones. Only the writer thread changes this state.
class LoggingWriter {
 public:
  static constexpr const char* kBaseName = "endpoint";
  static constexpr uint64_t kMaxFileSize = 26214400;
  static constexpr uint32_t kKeptFiles = 4;
  static constexpr uint64_t kPacedBatch = 1000;
  static constexpr uint64_t kDrainBatch = 5000;
  static constexpr uint32_t kPaceMs = 1000;

  static LoggingWriter& Instance();

  // Thread body; the argument is the writer's wake event.
  static intptr_t Run(void* wakeEvent);

  // Prepares the directory and finds the file to continue. On failure the writer stays
  // inactive and drops every record.
  StatusCode StartUp(const std::string& directory);
  // Until the wake event stops: a batch, then a pause. Then everything left, unpaced, until
  // the queue is shut down and empty.
  void Loop(WaitEvent& wake);
  void WriteRecords(const std::vector<LogRecordPtr>& batch);
  StatusCode SetCurrentFile();
  // The log files of the directory, oldest first.
  StatusCode ListFiles(std::vector<std::string>& files);
  void CloseFile();

  // Removes the given paths except the file being written; for the directory clean-up,
  // which may run on any thread.
  void RemoveClosedFiles(const std::vector<std::string>& paths);

  bool IsActive() const { return active_.load(std::memory_order_acquire); }
  uint32_t SequenceNumber() const { return sequence_; }
  std::string CurrentFile() const;

 private:
  LoggingWriter() = default;

  StatusCode OpenCurrentFile();
  void Rotate();
  void Deactivate();

  // Guards the open file and its identity against the clean-up.
  mutable Mutex fileMutex_;
  File file_;
  dev_t openDevice_ = 0;
  ino_t openInode_ = 0;
  std::string currentFile_;
  std::string directory_;
  std::string baseName_;
  uint64_t currentSize_ = 0;
  uint64_t maxFileSize_ = 0;
  uint32_t keptFiles_ = 0;
  uint32_t sequence_ = 0;
  std::atomic<bool> active_{false};
  std::string line_;
};
