#pragma once

// The 1,000 generated rules that the parsing and analysis benchmarks share.

#include <cstdint>
#include <string>
#include <vector>

namespace GeneratedRules {

struct Field {
  const char* path;
  bool text;
  const char* kind;
};

// The element paths of the event field inventories; text fields get string predicates, the
// others comparisons.
#define NV_FIELD(name, kind, bit, keyed, merge, copy, path, kdsKind, flag, kdsPath) \
  {path, std::string(#kind) == "Text" || std::string(#kind) == "Path", #kind},
inline const std::vector<Field> kBaseFields = {
#include "../../endpoint/events/EventFields.inc"
};
inline const std::vector<Field> kFileFields = {
#include "../../endpoint/events/FileEventFields.inc"
};
inline const std::vector<Field> kNetworkFields = {
#include "../../endpoint/events/NetworkEventFields.inc"
};
inline const std::vector<Field> kProcessFields = {
#include "../../endpoint/events/ProcessEventFields.inc"
};
#undef NV_FIELD

// typed: only text (times and text lists included) and integer fields, so that every
// condition fits its field's type.
inline void Append(std::vector<Field>& out, const std::vector<Field>& from, bool typed) {
  for (Field field : from) {
    if (field.path == nullptr) continue;
    if (typed) {
      const std::string kind = field.kind;
      field.text = kind == "Text" || kind == "Path" || kind == "Time" || kind == "TextList" ||
                   kind == "Caps";
      if (!field.text && kind != "U32" && kind != "U64" && kind != "I32" && kind != "I64") continue;
    }
    out.push_back(field);
  }
}

// kind null: every inventory as written; else the base fields and that kind's own, typed.
inline std::vector<Field> Fields(const char* kind) {
  const std::string k = kind == nullptr ? "" : kind;
  const bool typed = kind != nullptr;
  std::vector<Field> fields;
  Append(fields, kBaseFields, typed);
  if (k.empty() || k == "file") Append(fields, kFileFields, typed);
  if (k.empty() || k == "network") Append(fields, kNetworkFields, typed);
  if (k.empty() || k == "process") Append(fields, kProcessFields, typed);
  return fields;
}

// calls false writes the startswith~ call, whose function comes later, as the like~ it means.
inline std::string Condition(const Field& field, uint32_t n, bool calls) {
  const std::string path = field.path;
  const std::string v = std::to_string(n % 97);
  if (field.text) {
    switch (n % 5) {
      case 0: return path + " : \"*tmp" + v + "*\"";
      case 1: return path + " like~ (\"/usr/bin/a" + v + "\", \"/bin/b*\")";
      case 2: return path + " regex \"[a-z]+" + v + ".*\"";
      case 3: return path + " in (\"a\", \"b" + v + "\", \"c\")";
      default:
        return calls ? "startswith~(" + path + ", \"x" + v + "\")" : path + " like~ \"x" + v + "*\"";
    }
  }
  switch (n % 4) {
    case 0: return path + " == " + v;
    case 1: return path + " > " + v + " and " + path + " < 10000";
    case 2: return path + " in (1, 2, " + v + ")";
    default: return path + " != null";
  }
}

// Filters of two to four conditions, every fifth rule a sequence. ownKinds false draws the
// fields of every filter from all inventories, as the parsing benchmark does; true draws them
// from the filter's own kind, each condition fitting its field's type, and writes no calls.
inline std::vector<std::string> Rules(bool ownKinds = false) {
  const std::vector<Field> all = Fields(nullptr);
  const std::vector<Field> process = Fields("process");
  const std::vector<Field> file = Fields("file");
  const std::vector<Field> network = Fields("network");
  std::vector<std::string> rules;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  auto filter = [&](const char* type) {
    const std::string kind = type;
    const std::vector<Field>& fields = !ownKinds          ? all
                                       : kind == "process" ? process
                                       : kind == "file"    ? file
                                                           : network;
    std::string text = kind + " where ";
    const uint32_t count = 2 + next() % 3;
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) text += next() % 3 == 0 ? " or " : " and ";
      if (next() % 7 == 0) text += "not ";
      text += "(" + Condition(fields[next() % fields.size()], next(), !ownKinds) + ")";
    }
    return text;
  };
  for (int i = 0; i < 1000; ++i) {
    if (i % 5 == 4)
      rules.push_back("sequence by process.entity_id with maxspan=" + std::to_string(1 + i % 50) +
                      "m [" + filter("process") + "] [" + filter("file") + "] with runs=2 [" +
                      filter("network") + "]");
    else
      rules.push_back(filter(i % 3 == 0 ? "process" : i % 3 == 1 ? "file" : "network"));
  }
  return rules;
}

}  // namespace GeneratedRules
