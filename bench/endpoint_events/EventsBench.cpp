#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "DataElement.h"
#include "Event.h"
#include "Host.h"
#include "EventPerformanceMonitor.h"

namespace {

// An exec event as the Plexon watcher fills it: identity, user and parent fields, arguments
// and the classification lists.
void FillExec(ProcessEvent& event, int32_t pid) {
  event.SetOpcode(5);
  event.SetPid(pid);
  event.SetUniquePid("uniq-" + std::to_string(pid));
  event.SetUniqueParentPid(std::string("uniq-1"));
  event.SetProcessName(std::string("bash"));
  event.SetProcessPath(FileSystemPath("/usr/bin/bash"));
  event.SetCommandLine(std::string("/usr/bin/bash -c ls -la /var/log"));
  event.SetArgs(TextList{"/usr/bin/bash", "-c", "ls -la /var/log"});
  event.SetEuid(1000);
  event.SetRuid(1000);
  event.SetEgid(1000);
  event.SetRgid(1000);
  event.SetTimestamp(133800000000000000ull);
  event.SetParentPid(1);
  event.SetParentProcessName(std::string("systemd"));
  event.SetParentProcessPath(FileSystemPath("/usr/lib/systemd/systemd"));
  event.SetParentCommandLine(std::string("/sbin/init splash"));
  event.SetParentArgs(TextList{"/sbin/init", "splash"});
  event.SetWorkingDirectory(FileSystemPath("/home/user"));
  event.SetPerformanceEntry(EventPerformanceMonitor::Create(4, ""));
  event.AddEventTypeKds("start");
  event.AddEventAction("exec");
}

// What the rules engine adds on top of an exec: groups, the earlier image, hashes.
void FillExecForRules(ProcessEvent& event) {
  FillExec(event, 42);
  event.ApplyDefaults(true);
  event.SetUniquePid(std::string("uniq-42"));
  event.SetEffectiveUserName(std::string("user"));
  event.SetRealUserName(std::string("user"));
  event.SetSha256(std::string(64, 'a'));
  event.SetStartTime(133800000000000000ull);
  std::vector<UserGroupNested> groups(3);
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i].SetId(static_cast<uint32_t>(4 + i));
    groups[i].SetName("group" + std::to_string(i));
  }
  event.SetSupplementalGroups(std::move(groups));
  std::vector<PreviousProcessNested> previous(1);
  previous[0].SetArgs(TextList{"/bin/sh", "-c", "exec bash"});
  previous[0].SetPath(FileSystemPath("/bin/sh"));
  event.SetPrevious(std::move(previous));
  event.InsertProcessAncestry(0, "uniq-1");
}

void BM_CreateFree(benchmark::State& state) {
  for (auto _ : state) {
    auto event = std::make_shared<ProcessEvent>(false);
    benchmark::DoNotOptimize(event.get());
  }
}
BENCHMARK(BM_CreateFree);

void BM_CreateFillFreeExec(benchmark::State& state) {
  int32_t pid = 100;
  for (auto _ : state) {
    auto event = std::make_shared<ProcessEvent>(true);
    FillExec(*event, ++pid);
    benchmark::DoNotOptimize(event.get());
  }
}
BENCHMARK(BM_CreateFillFreeExec);

void BM_MergeExec(benchmark::State& state) {
  ProcessEvent source(false);
  FillExec(source, 42);
  for (auto _ : state) {
    ProcessEvent target(false);
    benchmark::DoNotOptimize(ProcessEvent::MergeFields(&target, &source));
  }
}
BENCHMARK(BM_MergeExec);

void BM_FieldReadUnderLock(benchmark::State& state) {
  ProcessEvent event(false);
  FillExec(event, 42);
  for (auto _ : state) benchmark::DoNotOptimize(event.GetPid());
}
BENCHMARK(BM_FieldReadUnderLock)->ThreadRange(1, 4);

void BM_BuildElementTreeExec(benchmark::State& state) {
  ProcessEvent event(false);
  FillExecForRules(event);
  const bool includeHidden = state.range(0) != 0;
  for (auto _ : state) {
    DataElementList tree;
    benchmark::DoNotOptimize(event.BuildElementTree(tree, includeHidden));
    benchmark::DoNotOptimize(tree.Size());
  }
}
BENCHMARK(BM_BuildElementTreeExec)->Arg(0)->Arg(1);

// The lists every process tree carries, without any field.
void BM_BuildElementTreeEmpty(benchmark::State& state) {
  ProcessEvent event(false);
  for (auto _ : state) {
    DataElementList tree;
    benchmark::DoNotOptimize(event.BuildElementTree(tree, false));
  }
}
BENCHMARK(BM_BuildElementTreeEmpty);

void BM_HostBranch(benchmark::State& state) {
  for (auto _ : state) {
    DataElementList host;
    benchmark::DoNotOptimize(Host::BuildElementTree(host));
  }
}
BENCHMARK(BM_HostBranch);

void BM_TextFieldRead(benchmark::State& state) {
  ProcessEvent event(false);
  FillExec(event, 42);
  for (auto _ : state) benchmark::DoNotOptimize(event.GetCommandLine());
}
BENCHMARK(BM_TextFieldRead);

// KDS documents: a render is forced by a setter, as every enriched event renders once.
void RenderJsonLoop(benchmark::State& state, Event& event, uint8_t session) {
  std::string json;
  int32_t pid = 0;
  for (auto _ : state) {
    event.SetPid(++pid);
    json.clear();
    benchmark::DoNotOptimize(event.AppendDocumentJson(json, session, 0, 0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KdsRenderJsonExec(benchmark::State& state) {
  ProcessEvent event(false);
  FillExecForRules(event);
  event.SetEventDocType(5);
  RenderJsonLoop(state, event, static_cast<uint8_t>(state.range(0)));
}
BENCHMARK(BM_KdsRenderJsonExec)->Arg(0)->Arg(1);

// The map alone, beside BM_BuildElementTreeExec of the same event.
void BM_KdsRenderExec(benchmark::State& state) {
  ProcessEvent event(false);
  FillExecForRules(event);
  event.SetEventDocType(5);
  for (auto _ : state) benchmark::DoNotOptimize(event.WriteKdsDocument(0, 0, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KdsRenderExec);

void BM_KdsCachedDocumentExec(benchmark::State& state) {
  ProcessEvent event(false);
  FillExecForRules(event);
  event.SetEventDocType(5);
  std::string json;
  for (auto _ : state) {
    json.clear();
    benchmark::DoNotOptimize(event.AppendDocumentJson(json, 0, 0, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KdsCachedDocumentExec);

void BM_KdsRenderJsonFile(benchmark::State& state) {
  FileEvent event(false);
  event.SetFilePath(FileSystemPath("/home/user/report.pdf"));
  event.SetFileName(std::string("report.pdf"));
  event.SetFileExtension(std::string("pdf"));
  event.SetSha256(std::string(64, 'c'));
  event.SetFileId(123456);
  event.SetUniquePid(std::string("uniq-42"));
  event.SetProcessPath(FileSystemPath("/usr/bin/cp"));
  event.AddEventAction("creation");
  event.AddEventTypeKds("creation");
  event.SetTimestamp(133800000000000000ull);
  RenderJsonLoop(state, event, 0);
}
BENCHMARK(BM_KdsRenderJsonFile);

void BM_KdsRenderJsonNetwork(benchmark::State& state) {
  NetworkEvent event(false);
  event.SetDestinationAddress(std::string("93.184.216.34"));
  event.SetDestinationIpAddress(std::string("93.184.216.34"));
  event.SetDestinationPort(443);
  event.SetSourceAddress(std::string("10.0.0.5"));
  event.SetSourcePort(51000);
  event.SetNetworkTransport(std::string("tcp"));
  event.SetNetworkDirection(std::string("egress"));
  event.SetUniquePid(std::string("uniq-42"));
  event.SetProcessName(std::string("curl"));
  event.AddEventAction("connection_attempted");
  event.SetEventDocType(4);
  event.SetTimestamp(133800000000000000ull);
  RenderJsonLoop(state, event, 0);
}
BENCHMARK(BM_KdsRenderJsonNetwork);

void BM_KdsReadJsonExec(benchmark::State& state) {
  ProcessEvent event(false);
  FillExecForRules(event);
  std::string json;
  event.AppendDocumentJson(json, 1, 0, 0);
  for (auto _ : state) {
    ProcessEvent read(false);
    benchmark::DoNotOptimize(read.ReadKdsJson(json));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KdsReadJsonExec);

}  // namespace
