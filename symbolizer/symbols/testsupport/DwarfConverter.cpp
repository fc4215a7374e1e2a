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
  const char* file;
  bool end;
};

// Code the linker dropped keeps its DWARF with a start of 0 (or -1, -2): no executable places
// code there.
bool DwarfTombstone(uint64_t addr) { return addr == 0 || addr >= UINT64_MAX - 1; }

// "a/./b/../c" as "a/c", so that names agree however a compiler spelled the directories.
std::string DwarfNormalPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (path[0] != '/') {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out = path.starts_with("/") ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// The scope ("ns::Class::") of every function declaration and definition, by DIE offset, so that
// an out-of-line definition or an inlined copy is named as its declaration's scope says.
class ScopeIndex {
 public:
  void Add(Dwarf_Die* die, const std::string& prefix) {
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0) return;
    do {
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
          tag == DW_TAG_union_type) {
        const char* name = dwarf_diename(&child);
        std::string inner = name ? name : (tag == DW_TAG_namespace ? "(anonymous namespace)" : "");
        if (!inner.empty()) Add(&child, prefix + inner + "::");
      } else if (tag == DW_TAG_subprogram) {
        prefixes_[dwarf_dieoffset(&child)] = prefix;
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  std::string QualifiedName(Dwarf_Die* die) const {
    const char* name = dwarf_diename(die);
    if (name == nullptr) return {};
    Dwarf_Die target = *die;
    for (int hop = 0; hop < 8; ++hop) {
      auto it = prefixes_.find(dwarf_dieoffset(&target));
      if (it != prefixes_.end() && !it->second.empty()) return it->second + name;
      Dwarf_Attribute attr;
      Dwarf_Die next;
      if ((dwarf_attr(&target, DW_AT_abstract_origin, &attr) || dwarf_attr(&target, DW_AT_specification, &attr)) &&
          dwarf_formref_die(&attr, &next)) {
        target = next;
        continue;
      }
      break;
    }
    return name;
  }

 private:
  std::map<Dwarf_Off, std::string> prefixes_;
};

class UnitWalker {
 public:
  UnitWalker(Dwarf_Die* cu, const ScopeIndex& scopes, std::vector<ConvertedRange>& out, std::set<uint64_t>& functionStarts)
      : scopes_(scopes), out_(out), functionStarts_(functionStarts) {
    Dwarf_Attribute attr;
    if (const char* dir = dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attr))) compDir_ = dir;
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(cu, &lines, &count) == 0) {
      // Sequences stay whole: sorting rows of all sequences together would interleave a dropped
      // function's sequence (at 0) or overlapping ones with the rows of live code.
      std::vector<std::vector<Row>> sequences(1);
      for (size_t i = 0; i < count; ++i) {
        Dwarf_Line* l = dwarf_onesrcline(lines, i);
        Dwarf_Addr addr;
        int lineno = 0;
        bool end = false;
        dwarf_lineaddr(l, &addr);
        dwarf_lineno(l, &lineno);
        dwarf_lineendsequence(l, &end);
        sequences.back().push_back({addr, uint32_t(lineno), dwarf_linesrc(l, nullptr, nullptr), end});
        if (end) sequences.emplace_back();
      }
      std::erase_if(sequences, [](const std::vector<Row>& seq) { return seq.empty() || DwarfTombstone(seq.front().addr); });
      std::stable_sort(sequences.begin(), sequences.end(),
                       [](const std::vector<Row>& a, const std::vector<Row>& b) { return a.front().addr < b.front().addr; });
      for (const auto& seq : sequences) rows_.insert(rows_.end(), seq.begin(), seq.end());
      if (!std::is_sorted(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.addr < b.addr; })) {
        std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
          return a.addr != b.addr ? a.addr < b.addr : a.end > b.end;
        });
      }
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
        const size_t first = out_.size();
        bool emitted = Emit(&child, 0);
        const size_t own = out_.size();
        Walk(&child, 1, emitted);
        PlaceFiles(first, own);
      } else if (tag == DW_TAG_inlined_subroutine && inFunction) {
        const size_t first = out_.size();
        Emit(&child, depth);
        const size_t own = out_.size();
        Walk(&child, depth + 1, true);
        PlaceFiles(first, own);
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

  std::string Absolute(const char* name) const {
    if (name == nullptr || *name == '\0') return {};
    std::string path = name;
    if (path[0] != '/' && !compDir_.empty()) path = compDir_ + "/" + path;
    return DwarfNormalPath(path);
  }

  std::string FileName(uint64_t index) const {
    if (files_ == nullptr) return {};
    return Absolute(dwarf_filesrc(files_, index, nullptr, nullptr));
  }

  // A range's file is the line table's over most of its own code, the bytes its inlined calls
  // do not cover; the declaration's file only where it has no such code.
  void PlaceFiles(size_t first, size_t own) {
    for (size_t i = first; i < own; ++i) {
      ConvertedRange& r = out_[i];
      const uint64_t end = r.start + r.length;
      auto covered = [&](uint64_t addr) {
        for (size_t k = own; k < out_.size(); ++k) {
          const auto& c = out_[k];
          if (c.depth == r.depth + 1 && addr >= c.start && addr < c.start + c.length) return true;
        }
        return false;
      };
      std::map<const char*, uint64_t> bytes;
      auto it = std::upper_bound(rows_.begin(), rows_.end(), r.start, [](uint64_t a, const Row& row) { return a < row.addr; });
      if (it != rows_.begin()) --it;
      for (; it != rows_.end() && it->addr < end; ++it) {
        if (it->end) continue;
        const uint64_t from = std::max(it->addr, r.start);
        const uint64_t to = std::min(std::next(it) == rows_.end() ? end : std::next(it)->addr, end);
        if (to <= from || covered(from) || it->file == nullptr) continue;
        bytes[it->file] += to - from;
      }
      auto most = std::max_element(bytes.begin(), bytes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most != bytes.end()) r.file = Absolute(most->first);
    }
  }

  bool Emit(Dwarf_Die* die, uint32_t depth) {
    Dwarf_Addr base, start, end;
    ptrdiff_t offset = 0;
    bool any = false;
    const std::string name = scopes_.QualifiedName(die);
    const std::string decl = Absolute(dwarf_decl_file(die));
    Dwarf_Attribute attr;
    Dwarf_Word callFile = 0, callLine = 0;
    bool hasCallFile = dwarf_attr(die, DW_AT_call_file, &attr) && dwarf_formudata(&attr, &callFile) == 0;
    if (dwarf_attr(die, DW_AT_call_line, &attr)) dwarf_formudata(&attr, &callLine);
    while ((offset = dwarf_ranges(die, offset, &base, &start, &end)) > 0) {
      if (end <= start || DwarfTombstone(start)) continue;
      any = true;
      ConvertedRange r;
      r.start = start;
      r.length = end - start;
      r.function = name;
      r.file = decl;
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

  const ScopeIndex& scopes_;
  std::vector<ConvertedRange>& out_;
  std::set<uint64_t>& functionStarts_;
  std::string compDir_;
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
  ScopeIndex scopes;
  for (int pass = 0; pass < 2; ++pass) {
    Dwarf_CU* cu = nullptr;
    Dwarf_Die cudie;
    uint8_t unitType;
    Dwarf_Half version;
    while (dwarf_get_units(dw, cu, &cu, &version, &unitType, &cudie, nullptr) == 0) {
      if (dwarf_tag(&cudie) != DW_TAG_compile_unit) continue;
      if (pass == 0) {
        scopes.Add(&cudie, "");
        continue;
      }
      UnitWalker walker(&cudie, scopes, out, functionStarts);
      walker.Walk(&cudie, 0, false);
    }
  }
  dwarf_end(dw);
  ::close(fd);
  return out;
}

std::string WriteRangesSymbfile(const std::vector<ConvertedRange>& ranges) {
  StringTableBuilder table;
  auto ref = [&](const std::string& s) { return table.Ref(s); };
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
  w.Header().StringTable(table.Strings());
  for (const auto& m : records) w.Range(m);
  return w.Bytes();
}

}  // namespace symbols::testsupport
