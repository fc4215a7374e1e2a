#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "EventOptions.h"
#include "EventPerformanceMonitor.h"
#include "Hash.h"
#include "PerfProcessEnrich.h"
#include "PipelineFixture.h"
#include "support/CacheEntries.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

using Pipeline = PipelineTest;

TEST_F(Pipeline, AnEventIsEnrichedShownToEveryCallbackInNameOrderAndSent) {
  AddCallback("rules");
  AddCallback("memory");
  AddCallback("alerts");
  Pipe(Scan(100, 1, "/usr/bin/bash"));

  EXPECT_EQ(Seen(), (std::vector<std::string>{"alerts:100", "memory:100", "rules:100"}));
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(SentText(0, "process.name"), "bash");
  ASSERT_NE(Cached(100), nullptr);
  EXPECT_EQ(SentText(0, "process.entity_id"), Cached(100)->GetUniquePid());
  EXPECT_EQ(volume_.Get(DocumentVolumeMonitor::ProcessEvents, "already_running").sent, 1u);
  EXPECT_FALSE(Sent()[0].mark);
}

struct TrustCase {
  const char* name;
  bool capturing;
  EventType type;
  bool trusted;
  // Expected: the event was enriched, sent, shown to the callbacks, marked trusted.
  bool enriched;
  bool sent;
  bool called;
};

TEST_F(Pipeline, TrustListsBeforeAndAfterEnrichment) {
  const TrustCase cases[] = {
      {"trusted process, capture on", true, EventType::Process, true, true, true, false},
      {"trusted process, capture off", false, EventType::Process, true, true, true, false},
      {"untrusted process", true, EventType::Process, false, true, true, true},
      // Dropped by the early test, before enrichment.
      {"trusted file, capture on", true, EventType::File, true, false, false, false},
      // Only the test after enrichment sees it.
      {"trusted file, capture off", false, EventType::File, true, true, false, false},
      {"untrusted file", true, EventType::File, false, true, true, true},
  };
  AddCallback("rules");
  int32_t pid = 200;
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrustNames({});
    Pipe(Scan(pid, 1, "/usr/bin/sshd"));
    const size_t sentBefore = SentCount();
    const size_t seenBefore = Seen().size();
    TrustNames({c.trusted ? "sshd" : "nobody"});
    thread_->capturing.store(c.capturing ? 1 : 0);

    std::shared_ptr<::Event> event;
    if (c.type == EventType::Process) {
      auto process = Event(ProcessOpcode::Io, pid);
      // A stale mark must not survive an untrusted verdict.
      process->SetTrusted(true);
      event = process;
    } else {
      auto file = FileAt(0, pid, "/tmp/x");
      file->SetProcessName("sshd");
      event = file;
    }
    Pipe(event);
    EXPECT_EQ(event->HasEventMessage(), c.enriched);
    EXPECT_EQ(SentCount() - sentBefore, c.sent ? 1u : 0u);
    EXPECT_EQ(Seen().size() - seenBefore, c.called ? 1u : 0u);
    if (c.type == EventType::Process) {
      const auto* process = static_cast<ProcessEvent*>(event.get());
      EXPECT_EQ(process->HasTrusted(), c.trusted);
      EXPECT_EQ(SentText(SentCount() - 1, "process.Ext.trusted") != "<none>", c.trusted);
      bool trusted = false;
      EXPECT_EQ(Sent().back().document.GetAtPath("process.Ext.trusted", trusted) ==
                    StatusCode::Success && trusted,
                c.trusted);
    }
    thread_->capturing.store(1);
    ++pid;
  }
}

TEST_F(Pipeline, ProcessEventsWithoutProcessCaptureTeachTheCacheOnly) {
  AddCallback("rules");
  thread_->capture_mask.store(2 | 4);
  Pipe(Scan(100, 1, "/usr/bin/bash"));
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_TRUE(Seen().empty());
  ASSERT_NE(Cached(100), nullptr);
  EXPECT_EQ(Cached(100)->GetProcessName(), "bash");
  // The file events of that process still go out, with its context.
  Pipe(FileAt(0, 100, "/tmp/a"));
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(SentText(0, "process.name"), "bash");
}

TEST_F(Pipeline, CommandLinesFollowTheOption) {
  Pipe(Scan(100, 1, "/usr/bin/bash"));
  Cached(100)->SetCommandLine(std::string("bash -l"));
  Pipe(Scan(101, 1, "/usr/bin/old"));
  Cached(101)->SetCommandLine(std::string("old --retired"));
  {
    WriteLocked locked(cache_.Lock());
    ASSERT_EQ(cache_.Terminate(101, Cached(101)), StatusCode::Success);
  }
  ASSERT_NE(Cached(101), nullptr) << "still answers as retired";

  struct Case {
    const char* name;
    bool option;
    std::shared_ptr<::Event> event;
    std::string expected;
  };
  auto withCommandLine = [](std::shared_ptr<::Event> event) {
    event->SetCommandLine(std::string("own line"));
    return event;
  };
  const size_t before = SentCount();
  const Case cases[] = {
      {"off: a network event loses its own", false,
       withCommandLine(Connection(12, 100, "10.0.0.1", 40000, "8.8.8.8", 53)), "<none>"},
      {"off: a process event keeps its own", false, withCommandLine(Event(ProcessOpcode::Io, 100)),
       "own line"},
      {"off: a file event gets none", false, FileAt(0, 100, "/tmp/a"), "<none>"},
      {"on: a file event gets its live process's", true, FileAt(0, 100, "/tmp/a"), "bash -l"},
      {"on: never a retired process's", true, FileAt(0, 101, "/tmp/a"), "<none>"},
      {"on: its own is kept", true, withCommandLine(FileAt(0, 100, "/tmp/a")), "own line"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EventOptions::Global().CaptureCommandLine.Set(cases[i].option);
    // A process event folds its own line into the cache.
    Cached(100)->SetCommandLine(std::string("bash -l"));
    Pipe(cases[i].event);
    EXPECT_EQ(SentText(before + i, "process.command_line"), cases[i].expected);
  }
}

TEST_F(Pipeline, PrivateIPv4Addresses) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},      {"172.16.0.1", true},   {"172.31.255.255", true},
      {"192.168.0.7", true},   {"172.32.0.1", false},  {"192.169.0.1", false},
      {"8.8.8.8", false},      {"fd00::1", false},     {"010.1.2.3", false},
      {"", false},             {"10.1.2", false},      {"11.0.0.1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(IsPrivateIPv4Address(text), expected) << text;
}

TEST_F(Pipeline, LocalNetworkEventsAreSkippedOnlyWhenAsked) {
  Pipe(Scan(100, 1, "/usr/bin/curl"));
  struct Case {
    bool option;
    const char* source;
    const char* destination;
    bool sent;
  };
  const Case cases[] = {
      {true, "10.1.2.3", "192.168.0.7", false}, {true, "10.1.2.3", "8.8.8.8", true},
      {true, "fd00::1", "fd00::2", true},       {false, "10.1.2.3", "192.168.0.7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.destination);
    EventOptions::Global().ExcludeLocalNetworkEvents.Set(c.option);
    const size_t before = SentCount();
    Pipe(Connection(12, 100, c.source, 40000, c.destination, 443));
    EXPECT_EQ(SentCount() - before, c.sent ? 1u : 0u);
  }
}

TEST_F(Pipeline, FailedEnrichmentDropsQuietlyOrWithADebugLine) {
  AddCallback("rules");
  Pipe(Scan(100, 1, "/usr/bin/bash"));
  const size_t before = SentCount();
  auto disconnect = Connection(13, 100, "10.0.0.1", 40000, "10.0.0.2", 22);
  disconnect->CaptureSource = 1;  // kprobe mode: an unknown socket
  disconnect->SetSocketId(77);
  auto existing = Connection(2, 100, "10.0.0.1", 40000, "10.0.0.2", 22);
  existing->CaptureSource = 1;
  struct Case {
    const char* name;
    std::shared_ptr<::Event> event;
    const char* logged;  // nullptr: dropped without the line
  };
  const Case cases[] = {
      {"not found", disconnect, "Failed to enrich event natively (-7), dropping it. type=3"},
      {"ignored unshare", Event(ProcessOpcode::Unshare, 100), nullptr},
      {"ignored existing connection", existing, nullptr},
      {"unknown type", std::make_shared<::Event>(static_cast<EventType>(6), true),
       "Failed to enrich event natively (-37), dropping it. type=6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({LogDebug, LogError});
    c.event->SetEventMessage(std::string("the message"));
    Pipe(c.event);
    EXPECT_EQ(log.Count("Failed to enrich event natively"), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1u);
      EXPECT_EQ(log.Count("Message: "), 1u);
    }
  }
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(Seen().size(), 1u) << "only the scan reached the callbacks";
}

TEST_F(Pipeline, UnknownEventTypesAreReported) {
  LogCapture log({LogError});
  Pipe(std::make_shared<::Event>(static_cast<EventType>(6), true));
  EXPECT_EQ(log.Count("Unsupported event type 6"), 1u);
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(Pipeline, HttpUdpAndIcmpEventsReachTheCallbacksOnly) {
  AddCallback("rules");
  Pipe(Scan(100, 1, "/usr/bin/curl"));
  const size_t before = SentCount();
  for (uint32_t opcode : {17u, 59u, 18u, 20u, 60u, 62u, 19u, 21u, 61u, 63u}) {
    Pipe(Connection(opcode, 100, "10.0.0.1", 40000, "10.0.0.2", 80));
  }
  EXPECT_EQ(Seen().size(), 11u);
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(volume_.Get(DocumentVolumeMonitor::NetworkEvents), DocumentVolumeMonitor::Counts{});
}

TEST_F(Pipeline, AfterAnUninstallStopOnlyTheUninstallProcessGoesOnAndDrainsTheAggregators) {
  AddCallback("rules");
  processAggregator_.Configure(true);
  networkAggregator_.Configure(true);
  Pipe(Scan(100, 1, "/usr/bin/bash"));
  uninstall_.store(true);
  const size_t before = SentCount();
  Pipe(FileAt(0, 100, "/tmp/a"));
  Pipe(Event(ProcessOpcode::Io, 100));
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(Seen().size(), 1u);

  auto uninstaller = Scan(300, 1, "/opt/Norvane/Zivededi/norvane-endpoint");
  uninstaller->SetArgs(TextList{"/opt/Norvane/Zivededi/norvane-endpoint", "uninstall"});
  uninstaller->SetCommandLine(std::string("/opt/Norvane/Zivededi/norvane-endpoint uninstall"));
  Pipe(uninstaller);
  ASSERT_EQ(SentCount(), before + 1);
  EXPECT_TRUE(Sent().back().mark) << "the uninstall's own document is the flush mark";
  EXPECT_EQ(Seen().size(), 2u);
  // The drain empties both, then switches them off.
  EXPECT_EQ(processAggregator_.GetState(), EventAggregator::State::Off);
  EXPECT_EQ(networkAggregator_.GetState(), EventAggregator::State::Off);
}

TEST_F(Pipeline, DescendantMarksAreInheritedFromTheParentAndMatchedDirectly) {
  FilterLib::FilterList::SetLoader(&LoadNameFilters);
  Value::Map filter = NameFilterDocument({"bash"});
  std::string bashId;
  ASSERT_EQ(cache_.AddDescendantFilter(filter, bashId), StatusCode::Success);

  Pipe(Scan(100, 1, "/usr/sbin/sshd"));
  Cached(100)->SetDescendentOfDirectMatches(TextList{"A"});
  Cached(100)->SetDescendentOfInherited(TextList{"B", "A"});
  auto fork = Fork(200, 100);
  Pipe(fork);
  EXPECT_EQ(fork->GetDescendentOfInherited(), (TextList{"A", "B"}));
  EXPECT_EQ(Cached(200)->GetDescendentOfInherited(), (TextList{"A", "B"}));

  auto exec = Exec(200, "/usr/bin/bash", {"bash"});
  Pipe(exec);
  EXPECT_EQ(exec->GetDescendentOfDirectMatches(), (TextList{bashId}));
  EXPECT_EQ(Cached(200)->GetDescendentOfDirectMatches(), (TextList{bashId}));

  // Other opcodes are not matched.
  Cached(200)->ClearDescendentOfDirectMatches();
  auto io = Event(ProcessOpcode::Io, 200);
  Pipe(io);
  EXPECT_FALSE(io->HasDescendentOfDirectMatches());
  FilterLib::FilterList::SetLoader(nullptr);
}

TEST_F(Pipeline, StatisticsCountTheProcessAndEveryAncestorBelowTheRoot) {
  Pipe(Scan(1, 0, "/sbin/init"));
  Pipe(Scan(10, 1, "/usr/sbin/sshd"));
  Pipe(Scan(100, 10, "/usr/bin/bash"));
  struct Counts {
    uint64_t all, descendants, files;
  };
  auto countsOf = [&](uint32_t pid) {
    auto entry = Cached(pid);
    const auto counts = entry->Statistics.Counts();
    const auto files = counts.find(2);
    return Counts{entry->Statistics.EventCount(), entry->Statistics.DescendantEventCount(),
                  files == counts.end() ? 0 : files->second};
  };
  const Counts before[] = {countsOf(1), countsOf(10), countsOf(100)};
  Pipe(FileAt(0, 100, "/tmp/a"));
  const Counts after[] = {countsOf(1), countsOf(10), countsOf(100)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].all - before[i].all, 1u);
    EXPECT_EQ(after[i].files - before[i].files, 1u);
    EXPECT_EQ(after[i].descendants - before[i].descendants, i < 2 ? 1u : 0u);
  }
}

TEST_F(Pipeline, FileEventsAreHashedWithinTheSizeLimit) {
  Pipe(Scan(100, 1, "/usr/bin/cp"));
  const std::string content(3u << 20, 'x');
  const std::string path = root_->Put("big.bin", content);
  DigestSet expected;
  ASSERT_EQ(Hash::ComputeDigests(content.data(), content.size(), expected, false, false, true),
            StatusCode::Success);
  struct Case {
    const char* name;
    bool hashing;
    uint64_t maximumMb;
    uint32_t opcode;
    bool hashed;
  };
  const Case cases[] = {
      {"3 MiB over a 2 MiB limit", true, 2, 0, false},
      {"within a 4 MiB limit", true, 4, 1, true},
      {"no limit", true, 0, 5, true},
      {"hashing off", false, 0, 0, false},
      {"a deletion is not hashed", true, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventOptions::Global().MaxHashSizeSet.Set(c.hashing);
    EventOptions::Global().MaxHashSizeMb.Set(c.maximumMb);
    auto file = FileAt(c.opcode, 100, path);
    Pipe(file);
    EXPECT_EQ(file->HasSha256(), c.hashed);
    EXPECT_EQ(file->HasSha256() ? file->GetSha256() : "", c.hashed ? expected.sha256 : "");
  }
  // A missing file is skipped, the event still sent.
  const size_t before = SentCount();
  EventOptions::Global().MaxHashSizeSet.Set(true);
  auto missing = FileAt(0, 100, root_->Path() + "/missing");
  Pipe(missing);
  EXPECT_FALSE(missing->HasSha256());
  EXPECT_EQ(SentCount(), before + 1);
}

TEST_F(Pipeline, RepeatedConnectionsAreDroppedWhileDeduplicating) {
  AddCallback("rules");
  Pipe(Scan(100, 1, "/usr/bin/curl"));
  const size_t before = SentCount();
  EventOptions::Global().DeduplicateNetworkEvents.Set(true);
  EventOptions::Global().DeduplicateBelowBytes.Set(1048576);
  Pipe(Connection(12, 100, "10.0.0.1", 40001, "10.0.0.5", 443));
  Pipe(Connection(12, 100, "10.0.0.1", 40002, "10.0.0.5", 443));
  EXPECT_EQ(SentCount(), before + 1);
  EXPECT_EQ(Seen().size(), 3u) << "the duplicate still reached the callbacks";
  EventOptions::Global().DeduplicateNetworkEvents.Set(false);
  Pipe(Connection(12, 100, "10.0.0.1", 40003, "10.0.0.5", 443));
  EXPECT_EQ(SentCount(), before + 2);
  // A process outside the cache cannot be judged; its event goes out.
  EventOptions::Global().DeduplicateNetworkEvents.Set(true);
  Pipe(Connection(12, 999, "10.0.0.1", 40004, "10.0.0.5", 443));
  Pipe(Connection(12, 999, "10.0.0.1", 40005, "10.0.0.5", 443));
  EXPECT_EQ(SentCount(), before + 4);
}

// Both ends of one loopback connection in one process, as the capture reports them (local
// endpoint first), deduplicated and folded: each side leaves as one document with its end.
TEST_F(Pipeline, EachSideOfALoopbackConnectionLeavesFoldedWithItsEnd) {
  networkAggregator_.Configure(true);
  EventOptions::Global().DeduplicateNetworkEvents.Set(true);
  EventOptions::Global().DeduplicateBelowBytes.Set(1048576);
  Pipe(Scan(100, 1, "/usr/bin/both"));
  const size_t before = SentCount();
  Pipe(Connection(12, 100, "127.0.0.1", 46562, "127.0.0.1", 49279));
  Pipe(Connection(15, 100, "127.0.0.1", 49279, "127.0.0.1", 46562));
  EXPECT_EQ(SentCount(), before) << "held while the connections are open";
  for (const auto& [local, remote] : {std::pair{46562u, 49279u}, std::pair{49279u, 46562u}}) {
    auto end = Connection(13, 100, "127.0.0.1", local, "127.0.0.1", remote);
    end->SetSourceBytes(4);
    end->SetDestinationBytes(0);
    Pipe(end);
  }
  ASSERT_EQ(SentCount(), before + 2);
  std::set<std::string> folded;
  for (size_t i = before; i < SentCount(); ++i) {
    Value::Map event;
    ASSERT_EQ(Sent()[i].document.GetAtPath("event", event), StatusCode::Success);
    std::vector<std::string> actions;
    ASSERT_EQ(event.GetStringVector("action", actions), StatusCode::Success);
    EXPECT_EQ(SentText(i, "source.port"), "46562");
    EXPECT_EQ(SentText(i, "destination.port"), "49279");
    folded.insert(SentText(i, "network.direction") + ":" + actions.front() + "," + actions.back());
  }
  EXPECT_EQ(folded, (std::set<std::string>{"egress:connection_attempted,disconnect_received",
                                           "ingress:connection_accepted,disconnect_received"}));
  EventOptions::Global().DeduplicateNetworkEvents.Set(false);
}

TEST_F(Pipeline, AForkItsExecAndItsEndLeaveAsOneDocument) {
  processAggregator_.Configure(true);
  Pipe(Scan(100, 1, "/usr/bin/bash"));
  const size_t before = SentCount();
  Pipe(Fork(200, 100));
  Pipe(Exec(200, "/usr/bin/true", {"true"}));
  EXPECT_EQ(SentCount(), before) << "held while the group is open";
  Pipe(Event(ProcessOpcode::Termination, 200));
  ASSERT_EQ(SentCount(), before + 1);
  Value::Map event;
  ASSERT_EQ(Sent().back().document.GetAtPath("event", event), StatusCode::Success);
  std::vector<std::string> actions;
  ASSERT_EQ(event.GetStringVector("action", actions), StatusCode::Success);
  EXPECT_EQ(actions, (std::vector<std::string>{"fork", "exec", "end"}));
  EXPECT_EQ(SentText(before, "process.executable"), "/usr/bin/true");
}

TEST_F(Pipeline, AnEventWithoutAPlaceInTheTimeOrderIsSentAtOnce) {
  FakeClock clock;
  clock.Set(CLOCK_REALTIME, 1760000000ull * 1000000000ull);
  clock.Set(CLOCK_MONOTONIC, 1000ull * 1000000000ull);
  clock.Set(CLOCK_BOOTTIME, 1000ull * 1000000000ull);
  networkAggregator_.Configure(true);
  Pipe(Scan(100, 1, "/usr/bin/curl"));
  const size_t before = SentCount();
  // Every group of this one clock tick takes the next free start time; 100 tries find one.
  for (uint32_t port = 1; port <= EventAggregator::kStartTimeTries; ++port) {
    Pipe(Connection(12, 100, "10.0.0.1", 40000, "10.0.0.5", port));
  }
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(networkAggregator_.PendingGroupCount(), EventAggregator::kStartTimeTries);
  Pipe(Connection(12, 100, "10.0.0.1", 40000, "10.0.0.5", 9999));
  ASSERT_EQ(SentCount(), before + 1);
  EXPECT_EQ(SentText(before, "destination.port"), "9999");
  EXPECT_EQ(networkAggregator_.PendingGroupCount(), EventAggregator::kStartTimeTries)
      << "no group was left behind for it";
}

TEST_F(Pipeline, PerformanceEntriesAreNamedAndFinishedWhateverBecomesOfTheEvent) {
  Pipe(Scan(100, 1, "/usr/bin/bash"));
  Cached(100)->ClearProcessPath();
  struct Case {
    const char* name;
    std::shared_ptr<::Event> event;
    std::string monitorName;
    std::string expected;
  };
  auto named = [](std::shared_ptr<::Event> event, const char* path, const char* process) {
    if (path != nullptr) event->SetProcessPath(FileSystemPath(path));
    if (process != nullptr) event->SetProcessName(std::string(process));
    return event;
  };
  auto dropped = Connection(17, 100, "10.0.0.1", 1, "10.0.0.2", 80);
  const Case cases[] = {
      {"own path", named(FileAt(0, 100, "/tmp/a"), "/usr/bin/own", "own"), "", "/usr/bin/own"},
      {"own name", named(MakeNetworkEvent(true), nullptr, "curl"), "", "curl"},
      {"cached process's name", FileAt(0, 100, "/tmp/a"), "", "bash"},
      {"already named", named(FileAt(0, 100, "/tmp/a"), "/usr/bin/own", nullptr), "given", "given"},
      {"dropped at the callbacks-only opcodes", dropped, "", "bash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto monitor = EventPerformanceMonitor::Create(2, c.monitorName);
    c.event->SetPerformanceEntry(monitor);
    Pipe(c.event);
    EXPECT_TRUE(monitor->IsFinished());
    EXPECT_EQ(monitor->GetName(), c.expected);
    EXPECT_FALSE(c.event->HasPerformanceEntry());
  }
}

}  // namespace
