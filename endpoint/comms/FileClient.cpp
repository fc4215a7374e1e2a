#include "FileClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "TraceStatus.h"

namespace Comms {

namespace {

// Fewer bytes than asked means the file system took no more (full disk, size limit).
size_t WriteLine(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = write(fd, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  return done;
}

// Documents carry command lines, so the file stays readable by its owner only.
void KeepFileClientOutputPrivate(int fd, const std::string& path) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) == 0) return;
  if (fchmod(fd, info.st_mode & 07700) != 0) {
    NV_LOG(LogWarning, "FileClient: could not make %s private (mode %04o): %s", path.c_str(),
           static_cast<unsigned>(info.st_mode & 07777), std::strerror(errno));
    return;
  }
  NV_LOG(LogWarning, "FileClient: %s was readable by others (mode %04o), now owner only", path.c_str(),
         static_cast<unsigned>(info.st_mode & 07777));
}

}  // namespace

std::string FileClient::LineOf(const DataStreamDocument& document) {
  std::string line;
  line.reserve(document.document.size() + document.index.size() + 32);
  line.append(document.document, 0, document.document.size() - 1);
  line += ",\"@metadata\": { \"index\": \"";
  line += document.index;
  line += "\"} }\n";
  return line;
}

StatusCode FileClient::Send(DocumentList& pending, DocumentList& sent, std::string& lastId) {
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, errno);
  KeepFileClientOutputPrivate(fd, path_);
  const size_t before = sent.size();
  size_t taken = 0;
  for (; taken < pending.size(); ++taken) {
    const auto& document = pending[taken];
    const std::string& json = document->document;
    if (json.empty() || json.back() != '}') {
      NV_LOG(LogError, "Dropping malformed document (id=%s, size=%zu): %s", document->id.c_str(),
             json.size(), json.c_str());
      continue;
    }
    const std::string line = LineOf(*document);
    const off_t offset = lseek(fd, 0, SEEK_END);
    if (WriteLine(fd, line) < line.size()) {
      NV_LOG(LogError,
             "FileClient: short write for document id=%s — expected %zu bytes, rolling back to "
             "offset %lu (path=%s)",
             document->id.c_str(), line.size(), static_cast<unsigned long>(offset), path_.c_str());
      if (offset < 0) {
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      } else if (ftruncate(fd, offset) != 0) {
        NV_TRACE_CLEANUP(StatusCode::TruncateFailed);
      }
      break;
    }
    sent.push_back(document);
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  const DocumentList written(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
  RaiseMark(lastId, written, pending);
  NV_LOG(LogInfo, "FileClient wrote %zu documents to %s", sent.size(), path_.c_str());
  close(fd);
  return StatusCode::Success;
}

}  // namespace Comms
