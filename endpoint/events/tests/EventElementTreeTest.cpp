#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "AgentGlobals.h"
#include "DataElement.h"
#include "Environment.h"
#include "Event.h"
#include "EventRecord.h"
#include "Log.h"
#include "Value.h"

namespace {

// Walks a dotted path by name; null when any step is missing.
const DataElement* At(const DataElementList& root, std::string_view path) {
  const DataElementList* list = &root;
  const DataElement* found = nullptr;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    found = nullptr;
    for (const DataElementEntry& entry : *list) {
      if (entry.name == step) found = &entry.value;
    }
    if (found == nullptr || dot == std::string_view::npos) return found;
    if (found->GetType() != DataElement::List) return nullptr;
    list = &found->GetList();
    path.remove_prefix(dot + 1);
  }
}

std::vector<std::string> NamesAt(const DataElementList& root, std::string_view path) {
  const DataElementList* list = &root;
  if (!path.empty()) {
    const DataElement* element = At(root, path);
    if (element == nullptr) return {"<missing>"};
    list = &element->GetList();
  }
  std::vector<std::string> names;
  for (const DataElementEntry& entry : *list) names.push_back(entry.name);
  return names;
}

// Every list of the tree, also those inside arrays, in byte order of names with no repeats.
void ExpectSortedEverywhere(const DataElementList& list, const std::string& where) {
  for (size_t i = 1; i < list.Size(); ++i) {
    EXPECT_LT(list[i - 1].name, list[i].name) << "in " << where;
  }
  for (const DataElementEntry& entry : list) {
    if (entry.value.GetType() == DataElement::List) {
      ExpectSortedEverywhere(entry.value.GetList(), where + "." + entry.name);
    }
    for (const DataElement& element : entry.value.GetArray()) {
      if (element.GetType() == DataElement::List) {
        ExpectSortedEverywhere(element.GetList(), where + "." + entry.name + "[]");
      }
    }
  }
}

std::vector<std::string> captured;

void Capture(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  captured.emplace_back(text);
}

UserGroupNested Group(uint32_t id, const std::string& name) {
  UserGroupNested group;
  group.SetId(id);
  group.SetName(name);
  return group;
}

void FillExec(ProcessEvent& event) {
  event.SetOpcode(5);
  event.SetPid(-1);
  event.SetProcessUptime(-1);
  event.SetUniquePid(std::string("uniq-42"));
  event.SetUniqueParentPid(std::string("uniq-1"));
  event.SetProcessName(std::string("bash"));
  event.SetProcessPath(FileSystemPath("/usr/bin/bash"));
  event.SetCommandLine(std::string("/usr/bin/bash -c ls"));
  event.SetArgs(TextList{"/usr/bin/bash", "-c", "ls"});
  event.SetEuid(1000);
  event.SetRgid(100);
  event.SetTimestamp(133800000000000000ull);
  event.SetParentPid(1);
  event.SetParentProcessPath(FileSystemPath("/usr/lib/systemd/systemd"));
  event.SetSupplementalGroups({Group(4, "adm"), Group(27, "sudo")});
  PreviousProcessNested previous;
  previous.SetPath(FileSystemPath("/usr/bin/sh"));
  event.SetPrevious({previous});
  event.SetTargetProcessName(std::string("target"));
  event.SetContainerImageTag(TextList{});
  event.SetMemfdFlagCloexec(true);
  event.AddEventAction("exec");
  event.ApplyDefaults(true);
  event.SetBehaviorSummaryNetworkIncoming(TextList{"dns"});
  event.SetDiagnostic(true);
}

TEST(ProcessElementTree, LeavesCarryTheFieldValuesWithTheirTypes) {
  ProcessEvent event(false);
  FillExec(event);
  DataElementList tree;
  ASSERT_EQ(event.BuildElementTree(tree, false), StatusCode::Success);

  struct Leaf {
    const char* path;
    uint32_t type;
    std::string text;
    uint64_t number;
  };
  const Leaf leaves[] = {
      {"process.pid", DataElement::Unsigned, "", 4294967295u},
      {"process.name", DataElement::String, "bash", 0},
      {"process.executable", DataElement::String, "/usr/bin/bash", 0},
      {"process.entity_id", DataElement::String, "uniq-42", 0},
      {"process.args_count", DataElement::Unsigned, "", 3},
      {"process.parent.pid", DataElement::Unsigned, "", 1},
      {"process.parent.entity_id", DataElement::String, "uniq-1", 0},
      {"process.parent.executable", DataElement::String, "/usr/lib/systemd/systemd", 0},
      {"process.parent.args_count", DataElement::Unsigned, "", 0},
      {"process.Ext.memfd.flag_cloexec", DataElement::Bool, "", 1},
      {"user.id", DataElement::Unsigned, "", 1000},
      {"group.Ext.real.id", DataElement::Unsigned, "", 100},
      {"event.kind", DataElement::String, "event", 0},
      {"event.outcome", DataElement::String, "unknown", 0},
      {"event.id", DataElement::String, event.GetId(), 0},
      {"@timestamp", DataElement::String, "2024-12-30T02:40:00.0Z", 0},
      {"Target.process.name", DataElement::String, "target", 0},
  };
  for (const Leaf& leaf : leaves) {
    const DataElement* element = At(tree, leaf.path);
    ASSERT_NE(element, nullptr) << leaf.path;
    EXPECT_EQ(element->GetType(), leaf.type) << leaf.path;
    if (leaf.type == DataElement::String) {
      EXPECT_EQ(element->GetString(), leaf.text) << leaf.path;
    } else if (leaf.type == DataElement::Unsigned) {
      EXPECT_EQ(element->GetUnsigned(), leaf.number) << leaf.path;
    } else {
      EXPECT_EQ(element->GetBool(), leaf.number != 0) << leaf.path;
    }
  }
  const DataElement* uptime = At(tree, "process.uptime");
  ASSERT_NE(uptime, nullptr);
  EXPECT_EQ(uptime->GetType(), DataElement::Signed);
  EXPECT_EQ(uptime->GetSigned(), -1);

  const DataElement* args = At(tree, "process.args");
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(args->GetArray().size(), 3u);
  EXPECT_EQ(args->GetArray()[0].GetString(), "/usr/bin/bash");
  EXPECT_EQ(args->GetArray()[2].GetString(), "ls");
  const DataElement* tags = At(tree, "container.image.tag");
  ASSERT_NE(tags, nullptr) << "an assigned empty list is an empty array";
  EXPECT_EQ(tags->GetType(), DataElement::Array);
  EXPECT_TRUE(tags->GetArray().empty());

  const DataElement* groups = At(tree, "process.supplemental_groups");
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->GetArray().size(), 2u);
  const DataElementList& sudo = groups->GetArray()[1].GetList();
  ASSERT_EQ(sudo.Size(), 2u);
  EXPECT_EQ(sudo[0].name, "id");
  EXPECT_EQ(sudo[0].value.GetUnsigned(), 27u);
  EXPECT_EQ(sudo[1].value.GetString(), "sudo");
  const DataElement* previous = At(tree, "process.previous");
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(previous->GetArray().size(), 1u);
  EXPECT_EQ(NamesAt(previous->GetArray()[0].GetList(), ""), std::vector<std::string>{"executable"});

  ExpectSortedEverywhere(tree, "root");
  EXPECT_EQ(At(tree, "process.Ext.memfd.flags"), nullptr);
  EXPECT_EQ(At(tree, "process.thread.capabilities.effective"), nullptr);
}

// The tree and the document spell the capability names, bit 0 first.
TEST(ProcessElementTree, CapabilitiesAreSpelledFromTheirMasks) {
  const struct {
    uint64_t mask;
    std::vector<std::string> names;
    const char* json;
  } cases[] = {
      {0, {}, nullptr},
      {uint64_t{1} << 21, {"CAP_SYS_ADMIN"}, "\"permitted\":[\"CAP_SYS_ADMIN\"]"},
      {(uint64_t{1} << 63) | (uint64_t{1} << 39) | 1, {"CAP_CHOWN", "CAP_BPF", "63"},
       "\"permitted\":[\"CAP_CHOWN\",\"CAP_BPF\",\"63\"]"},
  };
  for (const auto& c : cases) {
    ProcessEvent event(false);
    FillExec(event);
    event.SetCapPermitted(CapabilitySet(c.mask));
    DataElementList tree;
    ASSERT_EQ(event.BuildElementTree(tree, false), StatusCode::Success);
    const DataElement* permitted = At(tree, "process.thread.capabilities.permitted");
    ASSERT_NE(permitted, nullptr) << c.mask;
    ASSERT_EQ(permitted->GetType(), DataElement::Array) << c.mask;
    std::vector<std::string> names;
    for (const DataElement& name : permitted->GetArray()) names.push_back(name.GetString());
    EXPECT_EQ(names, c.names) << c.mask;
    EXPECT_EQ(At(tree, "process.thread.capabilities.effective"), nullptr) << c.mask;

    std::string json;
    ASSERT_EQ(event.AppendDocumentJson(json, 1, 1, 1), StatusCode::Success);
    if (c.json == nullptr) {
      EXPECT_EQ(json.find("\"permitted\""), std::string::npos) << "an empty list writes no key";
    } else {
      EXPECT_NE(json.find(c.json), std::string::npos) << json;
    }
    EXPECT_EQ(json.find("\"effective\""), std::string::npos) << json;
  }
}

TEST(ProcessElementTree, HiddenFieldsOnlyWhenAskedFor) {
  ProcessEvent event(false);
  FillExec(event);
  event.SetBehaviorSummaryNetworkOutgoing(TextList{"443"});
  const char* hidden[] = {"process.Ext.hidden.behaviors.network.incoming",
                          "process.Ext.hidden.behaviors.network.outgoing",
                          "process.Ext.api.hidden.diagnostic"};

  DataElementList production;
  DataElementList diagnostic;
  ASSERT_EQ(event.BuildElementTree(production, false), StatusCode::Success);
  ASSERT_EQ(event.BuildElementTree(diagnostic, true), StatusCode::Success);
  for (const char* path : hidden) {
    EXPECT_EQ(At(production, path), nullptr) << path;
    EXPECT_NE(At(diagnostic, path), nullptr) << path;
  }
  EXPECT_NE(At(production, "process.Ext.api.hidden"), nullptr) << "the lists stay";
  EXPECT_EQ(At(diagnostic, "process.Ext.api.hidden.diagnostic")->GetBool(), true);

  // Apart from the hidden leaves both trees read the same.
  Value::Map productionMap;
  Value::Map diagnosticMap;
  for (const DataElementEntry& entry : production)
    entry.value.WriteToMap(entry.name, productionMap, false);
  for (const DataElementEntry& entry : diagnostic)
    entry.value.WriteToMap(entry.name, diagnosticMap, false);
  // Their lists hold nothing else, so they vanish from the production document.
  EXPECT_EQ(diagnosticMap.RemoveAtPath("process.Ext.api"), StatusCode::Success);
  EXPECT_EQ(diagnosticMap.RemoveAtPath("process.Ext.hidden"), StatusCode::Success);
  EXPECT_EQ(productionMap.ToJson(), diagnosticMap.ToJson());
}

TEST(ProcessElementTree, NewEventGivesEmptyListsWithoutReadingUnassignedFields) {
  captured.clear();
  Log::AddHandler(LogDebug, Capture);
  ProcessEvent event(false);
  DataElementList tree;
  ASSERT_EQ(event.BuildElementTree(tree, true), StatusCode::Success);
  Log::RemoveHandler(LogDebug, Capture);
  for (const std::string& line : captured) {
    EXPECT_EQ(line.find("when unassigned"), std::string::npos) << line;
  }
  const DataElement* count = At(tree, "process.args_count");
  ASSERT_NE(count, nullptr) << "the counts are assigned from construction";
  EXPECT_EQ(count->GetUnsigned(), 0u);
  EXPECT_EQ(At(tree, "process.args"), nullptr);
  EXPECT_EQ(At(tree, "process.pid"), nullptr);
  EXPECT_EQ(NamesAt(tree, "process.parent.tty"), std::vector<std::string>{"char_device"});
  EXPECT_TRUE(NamesAt(tree, "process.parent.tty.char_device").empty());
  EXPECT_EQ(NamesAt(tree, "process.entry_leader.entry_meta"), std::vector<std::string>{"source"});
  EXPECT_EQ(NamesAt(tree, "Target"), std::vector<std::string>{"process"});
  ExpectSortedEverywhere(tree, "root");

  event.SetPid(7);
  event.ClearPid();
  DataElementList cleared;
  event.BuildElementTree(cleared, false);
  EXPECT_EQ(At(cleared, "process.pid"), nullptr) << "a cleared field is left out";
}

TEST(ProcessElementTree, SectionsStartWithTheirUpperCaseNames) {
  ProcessEvent event(false);
  FillExec(event);
  event.SetParentCommandLineTruncated(true);
  DataElementList tree;
  event.BuildElementTree(tree, false);
  const std::vector<std::string> root = NamesAt(tree, "");
  ASSERT_GE(root.size(), 2u);
  EXPECT_EQ(root[0], "@timestamp");
  EXPECT_EQ(root[1], "Target");
  EXPECT_EQ(NamesAt(tree, "process")[0], "Ext");
  EXPECT_EQ(NamesAt(tree, "process.parent")[0], "Ext");
}

TEST(FileElementTree, FileFieldsAndTheFileEventsParentPid) {
  FileEvent event(true);
  event.SetFilePath(FileSystemPath("/etc/shadow"));
  event.SetFileName(std::string("shadow"));
  event.SetOldFilePath(FileSystemPath("/etc/shadow-"));
  event.SetFileId(1234567890123ull);
  event.SetSha256(std::string("ab"));
  event.SetParentPid(9);
  event.SetPid(10);
  event.SetEventMessage(std::string("renamed"));
  DataElementList tree;
  ASSERT_EQ(event.BuildElementTree(tree, false), StatusCode::Success);

  EXPECT_EQ(NamesAt(tree, ""), (std::vector<std::string>{"event", "file", "group", "host",
                                                         "message", "process", "user"}));
  EXPECT_EQ(At(tree, "file.path")->GetString(), "/etc/shadow");
  EXPECT_EQ(At(tree, "file.Ext.original.path")->GetString(), "/etc/shadow-");
  EXPECT_EQ(At(tree, "file.inode")->GetUnsigned(), 1234567890123ull);
  EXPECT_EQ(At(tree, "file.hash.sha256")->GetString(), "ab");
  EXPECT_EQ(At(tree, "process.parent.pid")->GetUnsigned(), 9u);
  EXPECT_EQ(At(tree, "process.pid")->GetUnsigned(), 10u);
  EXPECT_EQ(At(tree, "@timestamp"), nullptr);
  ExpectSortedEverywhere(tree, "root");
}

TEST(NetworkElementTree, ConnectionFieldsWithoutFlowStatistics) {
  NetworkEvent event(true);
  event.SetDestinationIpAddress(std::string("10.0.0.2"));
  event.SetDestinationPort(443);
  event.SetSourcePort(50000);
  event.SetNetworkTransport(std::string("tcp"));
  event.SetInBytesMean(3.5);
  event.SetSocketId(77);
  event.SetUniqueParentPid(std::string("uniq-1"));
  DataElementList tree;
  ASSERT_EQ(event.BuildElementTree(tree, false), StatusCode::Success);

  Value::Map map;
  for (const DataElementEntry& entry : tree) entry.value.WriteToMap(entry.name, map, false);
  map.Remove("host");
  map.RemoveAtPath("event.id");
  EXPECT_EQ(map.ToJson(),
            R"({"destination":{"ip":"10.0.0.2","port":443},"event":{"kind":"event",)"
            R"("outcome":"unknown"},"network":{"transport":"tcp"},)"
            R"("process":{"parent":{"entity_id":"uniq-1"}},"source":{"port":50000}})");
  EXPECT_NE(At(tree, "process.parent"), nullptr);
  EXPECT_EQ(At(tree, "file"), nullptr);
  ExpectSortedEverywhere(tree, "root");
}

TEST(NestedElementTree, OnlyAssignedFieldsInASortedList) {
  IoBytesSkippedEntryNested range;
  DataElement out = DataElement::FromString("replaced");
  ASSERT_EQ(range.BuildElementTree(out, false), StatusCode::Success);
  EXPECT_EQ(out.GetType(), DataElement::List) << "no field still gives a list";
  EXPECT_TRUE(out.GetList().Empty());

  range.SetOffset(64);
  range.BuildElementTree(out, false);
  EXPECT_EQ(NamesAt(out.GetList(), ""), std::vector<std::string>{"offset"});
  range.SetLength(8);
  range.BuildElementTree(out, false);
  EXPECT_EQ(NamesAt(out.GetList(), ""), (std::vector<std::string>{"length", "offset"}));
  EXPECT_EQ(out.GetList()[0].value.GetUnsigned(), 8u);

  PreviousProcessNested previous;
  previous.SetArgs(TextList{"sh", "-c"});
  previous.SetPath(FileSystemPath("/bin/sh"));
  previous.BuildElementTree(out, true);
  EXPECT_EQ(NamesAt(out.GetList(), ""),
            (std::vector<std::string>{"args", "args_count", "executable"}));
  EXPECT_EQ(out.GetList()[1].value.GetUnsigned(), 2u);
}

// Every entry with its type and value, empty lists included.
std::string Render(const DataElement& element) {
  switch (element.GetType()) {
    case DataElement::Bool: return element.GetBool() ? "true" : "false";
    case DataElement::Double: return std::to_string(element.GetDouble());
    case DataElement::Signed: return std::to_string(element.GetSigned()) + "s";
    case DataElement::Unsigned: return std::to_string(element.GetUnsigned()) + "u";
    case DataElement::String: return "\"" + element.GetString() + "\"";
    case DataElement::List: {
      std::string out = "{";
      for (const DataElementEntry& entry : element.GetList())
        out += entry.name + ":" + Render(entry.value) + ",";
      return out + "}";
    }
    case DataElement::Array: {
      std::string out = "[";
      for (const DataElement& item : element.GetArray()) out += Render(item) + ",";
      return out + "]";
    }
    default: return "null";
  }
}

std::string RenderTree(const Event& event, bool includeHidden) {
  DataElementList tree;
  EXPECT_EQ(event.BuildElementTree(tree, includeHidden), StatusCode::Success);
  ExpectSortedEverywhere(tree, "root");
  return Render(DataElement::FromList(std::move(tree)));
}

// Both trees from one pass, rendered without and with the hidden fields.
std::pair<std::string, std::string> RenderPair(const Event& event) {
  DataElementList without;
  DataElementList with;
  EXPECT_EQ(event.BuildElementTrees(without, with), StatusCode::Success);
  ExpectSortedEverywhere(without, "root without");
  ExpectSortedEverywhere(with, "root with");
  return {Render(DataElement::FromList(std::move(without))),
          Render(DataElement::FromList(std::move(with)))};
}

// Trees built one after another on a thread reuse their room: what an earlier, fuller event
// wrote must not show in the next one, which comes out as it does on a fresh thread.
TEST(EventElementTree, TreesBuiltInARowAreTheirOwn) {
  ProcessEvent full(false);
  FillExec(full);
  ProcessEvent sparse(false);
  sparse.SetPid(3);
  sparse.SetProcessName(std::string("sh"));
  FileEvent file(false);
  file.SetFilePath(FileSystemPath("/tmp/x"));
  std::string fresh[2], fullFresh;
  std::thread([&] {
    fresh[0] = RenderTree(sparse, false);
    fresh[1] = RenderTree(file, true);
    fullFresh = RenderTree(full, true);
  }).join();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(RenderTree(full, true), fullFresh);
    EXPECT_EQ(RenderTree(sparse, false), fresh[0]);
    EXPECT_EQ(RenderTree(full, false).find("\"dns\""), std::string::npos)
        << "a hidden value of the tree before stays out of the production tree";
    EXPECT_EQ(RenderTree(file, true), fresh[1]);
    EXPECT_EQ(RenderPair(full).second, fullFresh);
    EXPECT_EQ(RenderPair(sparse).first, fresh[0]) << "nothing of the pair before stays";
    EXPECT_EQ(RenderPair(file).second, fresh[1]);
  }
  EXPECT_NE(fresh[0].find("pid:3"), std::string::npos) << fresh[0];
  EXPECT_EQ(fresh[0].find("bash"), std::string::npos);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::shared_ptr<Event> Recorded(const std::string& name, EventType type) {
  const std::string json = ReadText(std::string(NORVANE_TEST_DATA_DIR) + "/documents/" + name + ".json");
  std::shared_ptr<Event> event;
  if (type == EventType::Process) event = MakeProcessEvent(false);
  if (type == EventType::File) event = MakeFileEvent(false);
  if (type == EventType::Network) event = MakeNetworkEvent(false);
  if (json.empty() || !event || event->ReadKdsJson(json) != StatusCode::Success) return nullptr;
  return event;
}

// Both trees of every recorded document, rendered, against the renderings the builder that
// copied every element into its list gave (data/element-trees; NORVANE_WRITE_ELEMENT_TREES=1
// writes them anew). The host facts are fixed and the architecture stands as <arch>.
TEST(EventElementTree, RecordedDocumentsGiveTheTreesOfThePlainBuilder) {
  AgentGlobals& globals = AgentGlobals::Instance();
  globals.HostId.Set("0f6e");
  globals.HostName.Set("web-1");
  globals.IpAddresses.Set({"10.0.0.5", "fe80::1"});
  globals.MacAddresses.Set({"02-42-ac-11-00-02"});
  globals.OsVariant.Set("Debian");
  globals.OsFamily.Set("debian");
  globals.OsFull.Set("Debian 12");
  globals.OsVersion.Set("12");
  globals.OsKernel.Set("6.1.0 #1 SMP");
  const struct {
    const char* name;
    EventType type;
  } documents[] = {{"process-exec-session-on", EventType::Process},
                   {"process-exec-session-off", EventType::Process},
                   {"process-fork-exec-end", EventType::Process},
                   {"process-exec-diagnostic", EventType::Process},
                   {"process-empty", EventType::Process},
                   {"file-rename", EventType::File},
                   {"network-connection", EventType::Network}};
  const bool write = std::getenv("NORVANE_WRITE_ELEMENT_TREES") != nullptr;
  const std::string arch = "\"" + Environment::GetArchitecture() + "\"";
  for (const auto& document : documents) {
    const std::shared_ptr<Event> event = Recorded(document.name, document.type);
    ASSERT_TRUE(event) << document.name;
    const auto [pairWithout, pairWith] = RenderPair(*event);
    for (const bool hidden : {false, true}) {
      std::string rendered = RenderTree(*event, hidden);
      std::string paired = hidden ? pairWith : pairWithout;
      for (std::string* text : {&rendered, &paired}) {
        for (size_t at = text->find(arch); at != std::string::npos; at = text->find(arch, at))
          text->replace(at, arch.size(), "<arch>");
      }
      const std::string path = std::string(NORVANE_TEST_DATA_DIR) + "/element-trees/" +
                               document.name + (hidden ? "-diagnostic" : "-production") + ".txt";
      if (write) std::ofstream(path, std::ios::binary) << rendered << "\n";
      EXPECT_EQ(rendered + "\n", ReadText(path)) << path;
      EXPECT_EQ(paired + "\n", ReadText(path)) << path << " built as a pair";
    }
  }
}

// The engine builds one record for both rule sets when no hidden field is assigned, so the
// two trees must be equal exactly then.
TEST(EventElementTree, TreesDifferExactlyWhenAHiddenFieldIsAssigned) {
  struct Case {
    const char* what;
    void (*fill)(ProcessEvent&);
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"nothing", [](ProcessEvent&) {}, false},
      {"visible fields", [](ProcessEvent& e) { e.SetPid(3); e.SetArgs(TextList{"sh"}); }, false},
      {"diagnostic flag", [](ProcessEvent& e) { e.SetPid(3); e.SetDiagnostic(true); }, true},
      {"incoming behaviors",
       [](ProcessEvent& e) { e.SetBehaviorSummaryNetworkIncoming(TextList{"dns"}); }, true},
      {"outgoing behaviors",
       [](ProcessEvent& e) { e.SetBehaviorSummaryNetworkOutgoing(TextList{}); }, true},
      {"a whole exec", [](ProcessEvent& e) { FillExec(e); }, true},
  };
  for (const Case& c : cases) {
    ProcessEvent event(false);
    c.fill(event);
    EXPECT_EQ(event.HasAssignedHiddenFields(), c.hidden) << c.what;
    EXPECT_EQ(RenderTree(event, false) != RenderTree(event, true), c.hidden) << c.what;
    const auto [without, with] = RenderPair(event);
    EXPECT_EQ(without, RenderTree(event, false)) << c.what;
    EXPECT_EQ(with, RenderTree(event, true)) << c.what;
  }
}

TEST(EventElementTree, PlainEventHasNoTree) {
  Event event(EventType::None, false);
  DataElementList tree;
  EXPECT_EQ(event.BuildElementTree(tree, true), StatusCode::NotImplemented);
  DataElementList other;
  EXPECT_EQ(event.BuildElementTrees(tree, other), StatusCode::NotImplemented);
}

// The element at a path through lists; null when a step is missing or not a list.
const DataElement* Walk(const DataElement& root, const std::vector<std::string>& path) {
  const DataElement* element = &root;
  for (const std::string& name : path) {
    if (element->GetType() != DataElement::List) return nullptr;
    const DataElement* child = nullptr;
    if (!DataElement::FindChild(*element, name, child)) return nullptr;
    element = child;
  }
  return element;
}

// As Render, but a list that holds nothing (or only such lists) reads as missing: a probe
// leaves those out.
std::string Compact(const DataElement& element) {
  if (element.GetType() != DataElement::List) return Render(element);
  std::string out;
  for (const DataElementEntry& entry : element.GetList()) {
    const std::string inner = Compact(entry.value);
    if (!inner.empty()) out += entry.name + ":" + inner + ",";
  }
  return out.empty() ? "" : "{" + out + "}";
}

std::string RenderAt(const DataElement& root, const std::vector<std::string>& path) {
  const DataElement* element = Walk(root, path);
  return element == nullptr ? "" : Compact(*element);
}

// The paths of every leaf of the tree (an array is a leaf).
void LeafPaths(const DataElement& list, std::vector<std::string>& at,
               std::vector<std::vector<std::string>>& out) {
  for (const DataElementEntry& entry : list.GetList()) {
    at.push_back(entry.name);
    if (entry.value.GetType() == DataElement::List)
      LeafPaths(entry.value, at, out);
    else
      out.push_back(at);
    at.pop_back();
  }
}

std::vector<std::pair<std::string, std::shared_ptr<Event>>> ProbedEvents() {
  std::vector<std::pair<std::string, std::shared_ptr<Event>>> events;
  const std::pair<const char*, EventType> recorded[] = {
      {"process-exec-session-on", EventType::Process}, {"process-fork-exec-end", EventType::Process},
      {"process-exec-diagnostic", EventType::Process}, {"process-empty", EventType::Process},
      {"file-rename", EventType::File},                {"network-connection", EventType::Network}};
  for (const auto& [name, type] : recorded) events.emplace_back(name, Recorded(name, type));
  auto exec = std::make_shared<ProcessEvent>(false);
  FillExec(*exec);
  events.emplace_back("a whole exec with hidden fields", exec);
  return events;
}

// A probe holds, at each path it was asked for, what the whole tree holds there (also where
// that is missing; lists that hold nothing may be left out), with hidden fields or without: one
// path at a time for every leaf of the whole tree, and lists, paths below a leaf, missing paths
// and several paths at once.
TEST(EventElementTree, ProbesHoldWhatTheWholeTreeHoldsOnTheirPaths) {
  const std::vector<std::vector<std::vector<std::string>>> sets = {
      {{"process"}},
      {{"process", "parent"}, {"file", "path"}},
      {{"process", "args"}, {"process", "name"}, {"destination", "ip"}},
      {{"process", "name", "below"}, {"no", "such", "path"}},
      {{"host", "name"}, {"event", "category"}},
      {{"user"}, {"group", "name"}, {"process", "Ext"}},
  };
  for (const auto& [what, event] : ProbedEvents()) {
    ASSERT_TRUE(event) << what;
    for (const bool hidden : {false, true}) {
      std::shared_ptr<RulqLib::EventRecord> whole;
      ASSERT_EQ(event->BuildEventRecord(whole, hidden), StatusCode::Success) << what;
      std::vector<std::vector<std::vector<std::string>>> tables = sets;
      std::vector<std::string> at;
      std::vector<std::vector<std::string>> leaves;
      LeafPaths(whole->root, at, leaves);
      ASSERT_GT(leaves.size(), 3u) << what;
      for (const auto& leaf : leaves) tables.push_back({leaf});
      for (const auto& paths : tables) {
        const auto shared = std::make_shared<const RulqLib::ElementPaths>(paths);
        RulqLib::EventRecord probe;
        ASSERT_EQ(event->BuildProbeRecord(shared, hidden, probe), StatusCode::Success);
        for (const auto& path : paths) {
          std::string dotted;
          for (const std::string& name : path) dotted += name + ".";
          EXPECT_EQ(RenderAt(probe.root, path), RenderAt(whole->root, path))
              << what << (hidden ? " with" : " without") << " hidden fields at " << dotted;
        }
        EXPECT_EQ(probe.time, whole->time);
        EXPECT_EQ(probe.kindMask, whole->kindMask);
        EXPECT_EQ(probe.pid, whole->pid);
        EXPECT_EQ(probe.parentPid, whole->parentPid);
        EXPECT_EQ(probe.lifecycle, whole->lifecycle);
      }
    }
  }
  // What lies off the paths is left out, which is what makes a probe cheap.
  ProcessEvent exec(false);
  FillExec(exec);
  RulqLib::EventRecord probe;
  const auto name = std::make_shared<const RulqLib::ElementPaths>(
      RulqLib::ElementPaths{{"process", "name"}});
  ASSERT_EQ(exec.BuildProbeRecord(name, false, probe), StatusCode::Success);
  EXPECT_EQ(RenderAt(probe.root, {"process", "name"}), "\"bash\"");
  EXPECT_EQ(Walk(probe.root, {"process", "command_line"}), nullptr);
  EXPECT_EQ(Walk(probe.root, {"file"}), nullptr);
  Event plain(EventType::None, false);
  EXPECT_EQ(plain.BuildProbeRecord(name, false, probe), StatusCode::NotImplemented);
}

// One record probed for event after event, of every kind, as the worker does: each probe reads
// as one made alone, with nothing of the event before (facts of a process event included).
TEST(EventElementTree, ProbesInARowKeepNothingOfTheEventBefore) {
  const auto paths = std::make_shared<const RulqLib::ElementPaths>(RulqLib::ElementPaths{
      {"process", "name"}, {"process", "args"}, {"process", "parent", "pid"}, {"file", "path"},
      {"destination", "port"}, {"process", "Ext"}});
  const auto events = ProbedEvents();
  RulqLib::EventRecord reused;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& entry = events[(i * 5 + static_cast<size_t>(round)) % events.size()];
      const std::string& what = entry.first;
      const std::shared_ptr<Event>& event = entry.second;
      for (const bool hidden : {true, false}) {
        ASSERT_EQ(event->BuildProbeRecord(paths, hidden, reused), StatusCode::Success);
        RulqLib::EventRecord alone;
        std::thread([&] { EXPECT_EQ(event->BuildProbeRecord(paths, hidden, alone), StatusCode::Success); })
            .join();
        EXPECT_EQ(Render(reused.root), Render(alone.root)) << what;
        EXPECT_EQ(reused.time, alone.time) << what;
        EXPECT_EQ(reused.kindMask, alone.kindMask) << what;
        EXPECT_EQ(reused.pid, alone.pid) << what;
        EXPECT_EQ(reused.parentPid, alone.parentPid) << what;
        EXPECT_EQ(reused.lifecycle, alone.lifecycle) << what;
      }
    }
  }
}

}  // namespace
