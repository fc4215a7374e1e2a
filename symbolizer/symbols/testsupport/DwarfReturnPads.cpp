#include "DwarfReturnPads.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "DwarfConverter.h"
#include "SymbfileWriter.h"

namespace symbols::testsupport {
namespace {

// The return addresses of the calls below die that come back (tail calls do not).
void CollectReturns(Dwarf_Die* die, std::set<uint64_t>& out) {
  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_call_site || tag == DW_TAG_GNU_call_site) {
      Dwarf_Attribute attr;
      Dwarf_Addr ret = 0;
      const bool tail = dwarf_hasattr(&child, DW_AT_call_tail_call) || dwarf_hasattr(&child, DW_AT_GNU_tail_call);
      Dwarf_Attribute* at = tag == DW_TAG_call_site ? dwarf_attr(&child, DW_AT_call_return_pc, &attr)
                                                    : dwarf_attr(&child, DW_AT_low_pc, &attr);
      if (!tail && at && dwarf_formaddr(at, &ret) == 0 && ret > 1) out.insert(ret);
    }
    CollectReturns(&child, out);
  } while (dwarf_siblingof(&child, &child) == 0);
}

Result<std::set<uint64_t>> ReturnAddresses(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("cannot open " + path);
  Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
  if (dw == nullptr) {
    ::close(fd);
    return Error::New(std::string("no DWARF in ") + path + ": " + dwarf_errmsg(-1));
  }
  std::set<uint64_t> out;
  Dwarf_CU* cu = nullptr;
  Dwarf_Die cudie;
  uint8_t unitType;
  Dwarf_Half version;
  while (dwarf_get_units(dw, cu, &cu, &version, &unitType, &cudie, nullptr) == 0) {
    if (dwarf_tag(&cudie) == DW_TAG_compile_unit) CollectReturns(&cudie, out);
  }
  dwarf_end(dw);
  ::close(fd);
  return out;
}

// The line of addr in a range's line table: the entry with the greatest start not above it.
uint32_t LineAt(const ConvertedRange& r, uint64_t addr) {
  uint64_t at = r.start;
  uint32_t line = 0;
  for (size_t i = 0; i < r.offsets.size(); ++i) {
    at += r.offsets[i];
    if (at > addr) break;
    line = r.lines[i];
  }
  return line;
}

}  // namespace

Result<std::vector<ConvertedReturnPad>> ReadDwarfReturnPads(const std::string& path) {
  auto ranges = ReadDwarfRanges(path);
  if (!ranges.ok()) return ranges.error();
  auto returns = ReturnAddresses(path);
  if (!returns.ok()) return returns.error();
  // Per depth, by start: the ranges of one depth do not overlap, so the one that may hold an
  // address is the last that starts at or below it.
  std::map<uint32_t, std::vector<const ConvertedRange*>> byDepth;
  for (const auto& r : ranges.value()) byDepth[r.depth].push_back(&r);
  for (auto& [depth, list] : byDepth) {
    std::sort(list.begin(), list.end(), [](const ConvertedRange* a, const ConvertedRange* b) { return a->start < b->start; });
  }
  std::vector<ConvertedReturnPad> out;
  for (uint64_t ret : returns.value()) {
    const uint64_t call = ret - 1;  // inside the call instruction
    std::vector<const ConvertedRange*> chain;
    for (const auto& [depth, list] : byDepth) {
      auto it = std::upper_bound(list.begin(), list.end(), call,
                                 [](uint64_t a, const ConvertedRange* r) { return a < r->start; });
      if (it == list.begin()) break;
      const ConvertedRange* r = *--it;
      if (call >= r->start + r->length || depth != chain.size()) break;
      chain.push_back(r);
    }
    if (chain.empty()) continue;
    ConvertedReturnPad pad;
    pad.address = ret;
    for (size_t i = 0; i < chain.size(); ++i) {
      pad.functions.push_back(chain[i]->function);
      const bool innermost = i + 1 == chain.size();
      pad.files.push_back(innermost ? chain[i]->file : chain[i + 1]->callFile);
      pad.lines.push_back(innermost ? LineAt(*chain[i], call) : chain[i + 1]->callLine);
    }
    out.push_back(std::move(pad));
  }
  return out;
}

std::string WriteReturnPadsSymbfile(const std::vector<ConvertedReturnPad>& pads) {
  StringTableBuilder table;
  auto ref = [&](const std::string& s) { return table.Ref(s); };
  std::vector<::symbfile::ReturnPadV1> records;
  records.reserve(pads.size());
  uint64_t prev = 0;
  for (const auto& p : pads) {
    ::symbfile::ReturnPadV1 m;
    m.set_deltaelfva(int64_t(p.address - prev));
    prev = p.address;
    for (size_t i = 0; i < p.functions.size(); ++i) {
      m.add_func(ref(p.functions[i]));
      m.add_file(ref(p.files[i]));
      m.add_line(p.lines[i]);
    }
    records.push_back(std::move(m));
  }
  SymbfileWriter w;
  w.Header().StringTable(table.Strings());
  for (const auto& m : records) w.ReturnPad(m);
  return w.Bytes();
}

}  // namespace symbols::testsupport
