#include "ProcText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Reads into [at, at + room) until it is full or the file ends; failed tells of a read error.
// A process's own files, like a regular one, give less than asked only at their end: the read
// that would return nothing is left out.
size_t ReadInto(int fd, char* at, size_t room, bool& failed) {
  size_t done = 0;
  while (done < room) {
    const size_t asked = room - done;
    const ssize_t got = read(fd, at + done, asked);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < asked) break;
  }
  return done;
}

}  // namespace

bool ProcText::Read(const char* path) {
  size_ = 0;
  heap_.clear();
  onHeap_ = false;
  whole_ = false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool failed = false;
  size_ = ReadInto(fd, stack_, sizeof stack_, failed);
  if (size_ == sizeof stack_) {
    onHeap_ = true;
    heap_.assign(stack_, size_);
    for (;;) {
      const size_t used = heap_.size();
      heap_.resize(used * 2);
      const size_t got = ReadInto(fd, heap_.data() + used, used, failed);
      heap_.resize(used + got);
      if (got < used) break;
    }
    size_ = heap_.size();
  }
  close(fd);
  whole_ = !failed;
  return true;
}

std::string_view ProcText::Text() const {
  return onHeap_ ? std::string_view(heap_) : std::string_view(stack_, size_);
}

std::string_view ProcText::FirstLine() const {
  const std::string_view text = Text();
  return text.substr(0, text.find('\n'));
}
