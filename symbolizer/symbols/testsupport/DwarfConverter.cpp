#include "DwarfConverter.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "SymbfileWriter.h"

namespace symbols::testsupport {
namespace {

struct Row {
  uint64_t addr;
  uint32_t line;
  bool end;
};

class UnitWalker {
 public:
  UnitWalker(Dwarf_Die* cu, std::vector<ConvertedRange>& out, std::set<uint64_t>& functionStarts)
      : out_(out), functionStarts_(functionStarts) {
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(cu, &lines, &count) == 0) {
      for (size_t i = 0; i < count; ++i) {
        Dwarf_Line* l = dwarf_onesrcline(lines, i);
        Dwarf_Addr addr;
        int lineno = 0;
        bool end = false;
        dwarf_lineaddr(l, &addr);
        dwarf_lineno(l, &lineno);
        dwarf_lineendsequence(l, &end);
        rows_.push_back({addr, uint32_t(lineno), end});
      }
      // Ends of sequences first where a new one starts at the same address.
      std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
        return a.addr != b.addr ? a.addr < b.addr : a.end > b.end;
      });
    }
    size_t nfiles = 0;
    if (dwarf_getsrcfiles(cu, &files_, &nfiles) != 0) files_ = nullptr;
  }

  void Walk(Dwarf_Die* die, uint32_t depth, bool inFunction) {
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0) return;
    do {
      int tag = dwarf_tag(&child);
      if (tag == DW_TAG_subprogram) {
        // The linker keeps one copy of code that several units define (inline functions,
        // templates) and points every unit's DWARF at it: describe it once, from its first unit.
        Dwarf_Addr low;
        if (dwarf_lowpc(&child, &low) == 0 && !functionStarts_.insert(low).second) continue;
        bool emitted = Emit(&child, 0);
        Walk(&child, 1, emitted);
      } else if (tag == DW_TAG_inlined_subroutine && inFunction) {
        Emit(&child, depth);
        Walk(&child, depth + 1, true);
      } else {
        Walk(&child, depth, inFunction);
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  }

 private:
  // The row in force at addr: the last one at the greatest address not above it.
  const Row* Lookup(uint64_t addr) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), addr, [](uint64_t a, const Row& r) { return a < r.addr; });
    if (it == rows_.begin()) return nullptr;
    --it;
    return it->end ? nullptr : &*it;
  }

  std::string FileName(uint64_t index) const {
    if (files_ == nullptr) return {};
    const char* name = dwarf_filesrc(files_, index, nullptr, nullptr);
    return name ? name : "";
  }

  bool Emit(Dwarf_Die* die, uint32_t depth) {
    Dwarf_Addr base, start, end;
    ptrdiff_t offset = 0;
    bool any = false;
    const char* name = dwarf_diename(die);
    const char* decl = dwarf_decl_file(die);
    Dwarf_Attribute attr;
    Dwarf_Word callFile = 0, callLine = 0;
    bool hasCallFile = dwarf_attr(die, DW_AT_call_file, &attr) && dwarf_formudata(&attr, &callFile) == 0;
    if (dwarf_attr(die, DW_AT_call_line, &attr)) dwarf_formudata(&attr, &callLine);
    while ((offset = dwarf_ranges(die, offset, &base, &start, &end)) > 0) {
      // Code the linker dropped keeps its DWARF with a start of 0 (or -1, -2): no executable
      // places code there.
      if (end <= start || start == 0 || start >= UINT64_MAX - 1) continue;
      any = true;
      ConvertedRange r;
      r.start = start;
      r.length = end - start;
      r.function = name ? name : "";
      r.file = decl ? decl : "";
      if (hasCallFile) r.callFile = FileName(callFile);
      r.callLine = uint32_t(callLine);
      r.depth = depth;
      LineTable(r);
      out_.push_back(std::move(r));
    }
    return any;
  }

  void LineTable(ConvertedRange& r) const {
    const Row* first = Lookup(r.start);
    if (first == nullptr) return;
    uint64_t last = r.start;
    r.offsets.push_back(0);
    r.lines.push_back(first->line);
    auto it = std::upper_bound(rows_.begin(), rows_.end(), r.start, [](uint64_t a, const Row& row) { return a < row.addr; });
    for (; it != rows_.end() && it->addr < r.start + r.length; ++it) {
      if (it->end) continue;
      if (it->addr == last) {
        r.lines.back() = it->line;
      } else if (it->line != r.lines.back()) {
        r.offsets.push_back(uint32_t(it->addr - last));
        r.lines.push_back(it->line);
        last = it->addr;
      }
    }
  }

  std::vector<ConvertedRange>& out_;
  std::set<uint64_t>& functionStarts_;
  std::vector<Row> rows_;
  Dwarf_Files* files_ = nullptr;
};

}  // namespace

Result<std::vector<ConvertedRange>> ReadDwarfRanges(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("cannot open " + path);
  Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
  if (dw == nullptr) {
    ::close(fd);
    return Error::New(std::string("no DWARF in ") + path + ": " + dwarf_errmsg(-1));
  }
  std::vector<ConvertedRange> out;
  std::set<uint64_t> functionStarts;
  Dwarf_CU* cu = nullptr;
  Dwarf_Die cudie;
  uint8_t unitType;
  Dwarf_Half version;
  while (dwarf_get_units(dw, cu, &cu, &version, &unitType, &cudie, nullptr) == 0) {
    if (dwarf_tag(&cudie) != DW_TAG_compile_unit) continue;
    UnitWalker walker(&cudie, out, functionStarts);
    walker.Walk(&cudie, 0, false);
  }
  dwarf_end(dw);
  ::close(fd);
  return out;
}

std::string WriteRangesSymbfile(const std::vector<ConvertedRange>& ranges) {
  std::vector<std::string> strings;
  std::map<std::string, uint32_t> index;
  auto ref = [&](const std::string& s) {
    auto [it, added] = index.emplace(s, uint32_t(strings.size()));
    if (added) strings.push_back(s);
    return it->second;
  };
  std::vector<::symbfile::RangeV1> records;
  records.reserve(ranges.size());
  uint64_t prev = 0;
  for (const auto& r : ranges) {
    ::symbfile::RangeV1 m;
    m.set_deltaelfva(int64_t(r.start - prev));
    prev = r.start;
    m.set_length(r.length);
    m.set_funcref(ref(r.function));
    m.set_fileref(ref(r.file));
    if (!r.callFile.empty()) m.set_callfileref(ref(r.callFile));
    m.set_callline(r.callLine);
    m.set_depth(r.depth);
    for (size_t i = 0; i < r.offsets.size(); ++i) {
      m.mutable_linetable()->add_offset(r.offsets[i]);
      m.mutable_linetable()->add_linenumber(r.lines[i]);
    }
    records.push_back(std::move(m));
  }
  SymbfileWriter w;
  w.Header().StringTable(strings);
  for (const auto& m : records) w.Range(m);
  return w.Bytes();
}

}  // namespace symbols::testsupport
