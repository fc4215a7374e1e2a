#include "LoggingWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "Condition.h"
#include "DirectoryWalker.h"
#include "LoggingConfig.h"
#include "TraceStatus.h"

namespace {

bool EqualsIgnoringCase(const char* text, const char* expected, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

// The name pattern "^<base>-([0-9]{6}).log$", without case: the dot stands for any character
// but a line break, and the end may come before one final line break.
bool MatchLogName(const std::string& name, const std::string& base, uint32_t& sequence) {
  size_t length = name.size();
  if (length > 0 && name[length - 1] == '\n') --length;
  if (length != base.size() + 1 + 6 + 4) return false;
  const char* text = name.data();
  if (!EqualsIgnoringCase(text, base.c_str(), base.size()) || text[base.size()] != '-') {
    return false;
  }
  const char* digits = text + base.size() + 1;
  uint32_t number = 0;
  for (int i = 0; i < 6; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    number = number * 10 + static_cast<uint32_t>(digits[i] - '0');
  }
  if (digits[6] == '\n' || !EqualsIgnoringCase(digits + 7, "log", 3)) return false;
  sequence = number;
  return true;
}

// The paths of the entries of one directory, not below it.
StatusCode ListDirectory(const std::string& directory, std::vector<std::string>& paths) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  alignas(dirent) char buffer[PlatformDir::kEntryBufferSize];
  dirent* entry = nullptr;
  int error = 0;
  while ((error = PlatformDir::ReadEntry(stream, buffer, &entry)) == 0 && entry != nullptr) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    paths.push_back(directory + "/" + entry->d_name);
  }
  closedir(stream);
  if (error != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  return StatusCode::Success;
}

// The sizes of the regular files of one directory added up; 0 when it cannot be listed.
uint64_t DirectorySize(const std::string& directory) {
  std::vector<std::string> paths;
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0 ||
      ListDirectory(directory, paths) != StatusCode::Success) {
    return 0;
  }
  uint64_t total = 0;
  for (const std::string& path : paths) {
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      total += static_cast<uint64_t>(info.st_size);
    }
  }
  return total;
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

LoggingWriter& LoggingWriter::Instance() {
  // Never destroyed: the writer thread may still run while static destructors do.
  static auto* writer = new LoggingWriter();
  return *writer;
}

intptr_t LoggingWriter::Run(void* wakeEvent) {
  LoggingWriter& writer = Instance();
  LoggingFileHandler::SetWriterThreadId(static_cast<int32_t>(gettid()));
  writer.StartUp(Logging::GetLogDirectory());
  writer.Loop(*static_cast<WaitEvent*>(wakeEvent));
  writer.CloseFile();
  LoggingFileHandler::SetWriterThreadId(0);
  return 0;
}

void LoggingWriter::Deactivate() {
  CloseFile();
  ScopedLock locked(fileMutex_);
  baseName_.clear();
  directory_.clear();
  currentFile_.clear();
  maxFileSize_ = 0;
  keptFiles_ = 0;
  active_.store(false, std::memory_order_release);
}

StatusCode LoggingWriter::StartUp(const std::string& directory) {
  CloseFile();
  active_.store(false, std::memory_order_release);
  StatusCode status = StatusCode::Success;
  {
    ScopedLock locked(fileMutex_);
    baseName_ = kBaseName;
    directory_ = directory;
  }
  maxFileSize_ = kMaxFileSize;
  keptFiles_ = kKeptFiles;
  struct stat info {};
  std::vector<std::string> files;
  if (directory.empty()) {
    status = StatusCode::InvalidParameter;
  } else if (stat(directory.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) status = StatusCode::NotADirectory;
  } else {
    status = File::CreateDirectory(directory, 0700);
  }
  if (status == StatusCode::Success) status = ListFiles(files);
  if (status == StatusCode::Success && files.empty()) {
    sequence_ = 0;
    status = SetCurrentFile();
  } else if (status == StatusCode::Success) {
    ScopedLock locked(fileMutex_);
    currentFile_ = files.back();
    MatchLogName(BaseNameOf(currentFile_), baseName_, sequence_);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Deactivate();
    return status;
  }
  active_.store(true, std::memory_order_release);
  return StatusCode::Success;
}

void LoggingWriter::Loop(WaitEvent& wake) {
  auto& queue = LoggingFileHandler::Queue();
  std::vector<LogRecordPtr> batch;
  batch.reserve(kPacedBatch);
  for (;;) {
    batch.clear();
    if (!queue.WaitPopMany(batch, kPacedBatch)) break;
    WriteRecords(batch);
    batch.clear();
    if (wake.Wait(kPaceMs) != WaitEvent::TimedOut) break;
  }
  for (;;) {
    batch.clear();
    if (!queue.WaitPopMany(batch, kDrainBatch)) break;
    WriteRecords(batch);
  }
}

StatusCode LoggingWriter::SetCurrentFile() {
  char name[64];
  ScopedLock locked(fileMutex_);
  const int length = snprintf(name, sizeof name, "%s-%06d.log", baseName_.c_str(),
                              static_cast<int>(sequence_));
  if (baseName_.empty() || length <= 0 || static_cast<size_t>(length) >= sizeof name) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  currentFile_ = directory_;
  if (!currentFile_.empty() && currentFile_.back() != '/') currentFile_.push_back('/');
  currentFile_.append(name, static_cast<size_t>(length));
  return StatusCode::Success;
}

StatusCode LoggingWriter::ListFiles(std::vector<std::string>& files) {
  std::string base;
  std::string directory;
  {
    ScopedLock locked(fileMutex_);
    base = baseName_;
    directory = directory_;
  }
  if (base.empty()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (directory.empty() || !files.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::vector<std::string> listed;
  StatusCode status = ListDirectory(directory, listed);
  if (status != StatusCode::Success) return status;

  struct Found {
    timespec modified;
    uint32_t sequence;
    std::string path;
  };
  std::vector<Found> found;
  for (std::string& path : listed) {
    uint32_t sequence = 0;
    if (!MatchLogName(BaseNameOf(path), base, sequence)) continue;
    if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
    found.push_back(Found{info.st_mtim, sequence, std::move(path)});
  }
  // Whole seconds first; within one second the finer time and then the number decide, so
  // that a restart continues in the file written last.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.sequence) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.sequence);
  });
  files.reserve(found.size());
  for (Found& entry : found) files.push_back(std::move(entry.path));
  return StatusCode::Success;
}

StatusCode LoggingWriter::OpenCurrentFile() {
  ScopedLock locked(fileMutex_);
  if (currentFile_.empty()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  struct stat info {};
  StatusCode status = StatusCode::Success;
  if (lstat(currentFile_.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidFile);
    // Appending: another process writing the same file (a second instance refused at start,
    // a tool) adds its lines after ours instead of over them.
    status = file_.Open(currentFile_, false, false, O_WRONLY | O_APPEND | O_NOFOLLOW, 0, false);
    if (status == StatusCode::Success) status = file_.GetSize(currentSize_);
  } else {
    // Created only here: an entry planted between the check and the open is refused.
    status = file_.Open(currentFile_, true, false, O_WRONLY | O_APPEND | O_EXCL | O_NOFOLLOW,
                        0600, false);
    currentSize_ = 0;
  }
  if (status == StatusCode::Success && fstat(file_.Descriptor(), &info) != 0) {
    SystemStatus::Set(errno);
    status = StatusCode::InvalidFile;
  }
  if (status != StatusCode::Success) {
    file_.Close();
    NV_RETURN_TRACED(status);
  }
  openDevice_ = info.st_dev;
  openInode_ = info.st_ino;
  return StatusCode::Success;
}

void LoggingWriter::CloseFile() {
  ScopedLock locked(fileMutex_);
  file_.Close();
  openDevice_ = 0;
  openInode_ = 0;
}

void LoggingWriter::WriteRecords(const std::vector<LogRecordPtr>& batch) {
  for (const LogRecordPtr& record : batch) {
    if (!record || !active_.load(std::memory_order_relaxed)) continue;
    line_.clear();
    record->AppendJsonLine(line_);
    if (!file_.IsOpen() && OpenCurrentFile() != StatusCode::Success) continue;

    uint64_t before = currentSize_;
    if (file_.GetSize(before) != StatusCode::Success) before = currentSize_;
    const int64_t written = file_.WriteAll(line_.data(), line_.size());
    if (written <= 0) {
      NV_TRACE_SET(StatusCode::Undefined);
      continue;
    }
    uint64_t after = before + static_cast<uint64_t>(written);
    if (static_cast<uint64_t>(written) < line_.size()) {
      // The system took part of the line: take it back while the file still ends with it, so
      // that the next record starts a line of its own; otherwise end the torn line.
      NV_TRACE_SET(StatusCode::Undefined);
      uint64_t now = 0;
      if (file_.GetSize(now) == StatusCode::Success && now == after &&
          ftruncate(file_.Descriptor(), static_cast<off_t>(before)) == 0) {
        currentSize_ = before;
        continue;
      }
      if (file_.WriteAll("\n", 1) == 1) ++after;
    }
    if (file_.GetSize(currentSize_) != StatusCode::Success) currentSize_ = after;
    if (currentSize_ >= maxFileSize_) Rotate();
  }
}

void LoggingWriter::Rotate() {
  CloseFile();
  sequence_ = (sequence_ + 1) % 1000000;
  StatusCode status = SetCurrentFile();
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  std::vector<std::string> files;
  status = ListFiles(files);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return;
  }
  if (files.size() <= keptFiles_) return;
  for (size_t i = 0; i < files.size() - keptFiles_; ++i) {
    status = File::Remove(files[i]);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
}

void LoggingWriter::RemoveClosedFiles(const std::vector<std::string>& paths) {
  ScopedLock locked(fileMutex_);
  for (const std::string& path : paths) {
    struct stat info {};
    if (file_.IsOpen() && lstat(path.c_str(), &info) == 0 && info.st_dev == openDevice_ &&
        info.st_ino == openInode_) {
      continue;
    }
    const StatusCode status = File::Remove(path);
    if (status != StatusCode::Success && status != StatusCode::NotFound) NV_TRACE_SET(status);
  }
}

std::string LoggingWriter::CurrentFile() const {
  ScopedLock locked(fileMutex_);
  return currentFile_;
}

namespace Logging {

int CheckDirectorySize() {
  const std::string directory = GetLogDirectory();
  uint64_t size = DirectorySize(directory);
  if (size >= kDirectoryLimit) {
    NV_LOG(LogWarning, "Too many logs are already saved (%zu >= %zu), attempting cleanup",
           static_cast<size_t>(size), static_cast<size_t>(kDirectoryLimit));
    std::vector<std::string> listed;
    const StatusCode status = ListDirectory(directory, listed);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
    LoggingWriter::Instance().RemoveClosedFiles(listed);
    size = DirectorySize(directory);
    if (size >= kDirectoryLimit) {
      NV_LOG(LogWarning, "Too many logs are still on disk (%zu >= %zu)",
             static_cast<size_t>(size), static_cast<size_t>(kDirectoryLimit));
      return 1;
    }
  }
  NV_LOG(LogDebug, "Logging directory cleaned up, current size: %zu", static_cast<size_t>(size));
  return 0;
}

}  // namespace Logging
