#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A procfs file read whole with plain system calls into a buffer on the caller's stack: the
// permission path reads several per decision, where a stream's buffer and locale cost more
// than the kernel's part. Larger files go on in heap memory. For files made in one piece per
// read (a process's stat, status and cmdline): a short read is taken as the end, which a file
// of many records (mountinfo, maps) can give before its end.
class ProcText {
 public:
  static constexpr size_t kStackSize = 4096;

  ProcText() = default;
  ProcText(const ProcText&) = delete;
  ProcText& operator=(const ProcText&) = delete;

  // False when path cannot be opened (errno tells why); a failing read ends the text there.
  bool Read(const char* path);
  std::string_view Text() const;
  // The text up to its first line end, or all of it.
  std::string_view FirstLine() const;
  // No read failed before the end of the file.
  bool Whole() const { return whole_; }

 private:
  char stack_[kStackSize];
  size_t size_ = 0;
  std::string heap_;
  bool onHeap_ = false;
  bool whole_ = false;
};
