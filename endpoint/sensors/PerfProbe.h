#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StatusCode.h"

class Event;
struct statfs;

// How a record of a probe carries its return value.
enum class ReturnKind : int32_t {
  Unknown = 0,
  Entry = 1,
  NoValue = 2,
  U32 = 4,
  S32 = 5,
  U64 = 6,
  S64 = 7,
};

// One tracepoint record as a probe handler sees it: the raw bytes with bounds-checked readers.
struct RawRecord {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  int64_t firstFieldOffset = -1;
  ReturnKind kind = ReturnKind::Unknown;

  // The common pid field: the thread that hit the probe.
  bool ThreadId(int32_t& tid) const { return ReadAt(4, &tid, sizeof(tid)); }
  // The same, 0 when the record is too short to carry it.
  int32_t Tid() const {
    int32_t tid = 0;
    ThreadId(tid);
    return tid;
  }
  // A fetch argument at byte position `at` behind the first field.
  template <class T>
  bool Field(uint64_t at, T& value) const {
    if (firstFieldOffset < 0 || at > size) {
      return false;
    }
    return ReadAt(static_cast<uint64_t>(firstFieldOffset) + at, &value, sizeof(value));
  }
  bool ReadAt(uint64_t at, void* out, uint64_t length) const;
};

using PerfRecordHandler = std::shared_ptr<Event> (*)(const RawRecord& record, uint32_t pid);

// One row of a probe table. Paths are relative to the tracefs root ("events/kprobes/<name>").
struct ProbeDefinition {
  std::string name;
  std::string eventDir;
  std::string filter;
  std::string activeDefinition;
  std::string alternativeDefinition;
  std::string primarySymbol;
  std::string alternativeSymbol;
  std::string removalText;
  PerfRecordHandler handler = nullptr;
};

using ProbeTable = std::vector<ProbeDefinition>;

// What the kprobe mode asks of the system; tests replace any of it.
struct KprobeSystem {
  // Tracefs folders tried in order: the first whose kprobe_events exists is used.
  std::vector<std::string> tracefsCandidates{"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};
  std::string debugfsMountPoint = "/sys/kernel/debug";
  // The tracefs folder inside a freshly mounted debugfs.
  std::string debugfsTracing = "/sys/kernel/debug/tracing";
  std::string kallsyms = "/proc/kallsyms";
  std::function<int(const char* path, struct statfs* out)> statfsCall;
  std::function<int(const char* target)> mountDebugfs;
  std::function<int(const char* target)> umount;
  // Writes text to an existing tracefs file without creating or truncating it.
  std::function<StatusCode(const std::string& path, const std::string& text)> write;
  std::function<bool()> hasExecveat;
  std::function<StatusCode(std::string& release)> kernelRelease;
  // Byte offsets of cred.uid and cred.cap_inheritable, -1 when unknown.
  std::function<void(int32_t& uid, int32_t& capInheritable)> credOffsets;

  // The real system: every member above set to the host's call.
  static KprobeSystem Host();
};

// A whole kernel text file (tracefs, kallsyms) of at most limit bytes.
StatusCode ReadTraceFsText(const std::string& path, std::string& text, uint64_t limit);

// The append-only write of a tracefs control file.
StatusCode WriteTraceFsFile(const std::string& path, const std::string& text);

// One probe of a watcher. Its dynamic probe stays defined in tracefs from its first successful
// preparation until the object is destroyed.
class PerfProbe {
 public:
  PerfProbe(const ProbeDefinition& definition, std::shared_ptr<const KprobeSystem> system,
            std::string tracefsRoot, bool taskFlag);
  ~PerfProbe();
  PerfProbe(const PerfProbe&) = delete;
  PerfProbe& operator=(const PerfProbe&) = delete;

  bool Valid() const;
  bool IsTracepoint() const { return definition_.empty(); }
  // Defines the probe unless our definition is listed already, writes its filter and reads its
  // id, first-field offset and return kind. A failing dynamic probe is removed again.
  StatusCode Prepare();

  const std::string& Definition() const { return definition_; }
  const std::string& Filter() const { return filter_; }
  uint32_t TracepointId() const { return tracepointId_; }
  int64_t FirstFieldOffset() const { return firstFieldOffset_; }
  ReturnKind Kind() const { return kind_; }
  bool TaskFlag() const { return taskFlag_; }
  PerfRecordHandler Handler() const { return handler_; }

 private:
  StatusCode PrepareSteps();
  StatusCode ReadFormat(std::string& format) const;
  std::string Path(const std::string& name) const;

  std::shared_ptr<const KprobeSystem> system_;
  std::string root_;
  std::string eventDir_;
  std::string filter_;
  std::string definition_;
  std::string removalText_;
  PerfRecordHandler handler_;
  bool taskFlag_;
  bool defined_ = false;
  uint32_t tracepointId_ = 0;
  int64_t firstFieldOffset_ = -1;
  ReturnKind kind_ = ReturnKind::Unknown;
};

// The first-field offset of a format text (8..4096).
StatusCode ParseFirstFieldOffset(const std::string& format, int64_t& offset);
// The return kind of a return probe's format text.
StatusCode ParseReturnKind(const std::string& format, ReturnKind& kind);
// Whether a kprobe_events listing holds the definition as one of its lines.
bool ListsDefinition(const std::string& listing, const std::string& definition);
