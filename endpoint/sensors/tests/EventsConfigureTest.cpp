#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "EventDocumentSender.h"
#include "EventLoop.h"
#include "EventSources.h"
#include "Events.h"
#include "PolicyEvents.h"
#include "PolicyResponse.h"
#include "QueueThread.h"
#include "Value.h"

namespace {

// A watcher that serves what the test says and counts its calls.
class FakeWatcher : public Watcher {
 public:
  static inline uint32_t serves = 0xe;
  static inline int starts = 0;
  static inline int stops = 0;

  uint32_t Start(uint32_t requested, uint32_t, EventLoop&) override {
    ++starts;
    running_ = true;
    return serves & (requested | 0x8);
  }
  StatusCode Stop(EventLoop& loop) override {
    ScopedLock hold(loop.LoopMutex());
    ++stops;
    running_ = false;
    return StatusCode::Success;
  }

 private:
  bool running_ = false;
};

struct Probes {
  static inline bool plexon = true;
  static inline bool bypass = true;
};

std::shared_ptr<Watcher> MakeFake() { return std::make_shared<FakeWatcher>(); }
// The kprobe group of this agent starts nothing.
class Idle : public Watcher {
 public:
  uint32_t Start(uint32_t, uint32_t, EventLoop&) override { return 0; }
  StatusCode Stop(EventLoop&) override { return StatusCode::Success; }
};

const Events::WatcherFactory kFakes = {
    [](uint32_t) { return Probes::plexon; },
    [](uint32_t) { return Probes::bypass; },
    &MakeFake,
    &MakeFake,
    [] { return std::shared_ptr<Watcher>(std::make_shared<Idle>()); },
};

std::string Message(const Value::Map& response, PolicyAction action) {
  uint64_t count = 0;
  response.GetVectorSize("actions", count);
  for (uint64_t i = 0; i < count; ++i) {
    Value::Map entry;
    std::string name, message;
    if (response.GetMapFromArray("actions", i, entry) != StatusCode::Success) continue;
    entry.GetString("name", name);
    if (name != PolicyResponse::ActionName(action)) continue;
    entry.GetString("message", message);
    return message;
  }
  return "";
}

class EventsConfigure : public ::testing::Test {
 protected:
  void SetUp() override {
    Events::SetWatcherFactory(&kFakes);
    FakeWatcher::serves = 0xe;
    FakeWatcher::starts = FakeWatcher::stops = 0;
    Probes::plexon = Probes::bypass = true;
    Events::State& state = Events::GetState();
    state.requestedMode = CaptureMode::Invalid;
    state.disableFdKprobes = false;
    state.running = false;
    state.activeFlags = 0xe;
  }
  void TearDown() override {
    EventSources::Instance().StopWatchers();
    Events::SetWatcherFactory(nullptr);
  }

  static Value::Map Apply(const std::string& mode, bool file = true, bool network = true,
                          bool process = true, bool disableFd = false) {
    PolicyEvents record;
    record.captureMode = mode;
    record.fileCapture = record.fileSend = file;
    record.networkCapture = record.networkSend = network;
    record.processCapture = record.processSend = process;
    record.disableFdKprobes = disableFd;
    Value::Map response;
    EXPECT_EQ(Events::Configure(&record, response), StatusCode::Success);
    return response;
  }
};

TEST_F(EventsConfigure, ResetOutcomes) {
  const std::string changed = " Source configuration changed.";
  struct Case {
    const char* name;
    const char* mode;
    bool plexon, bypass;
    uint32_t serves;
    const char* text;
    std::string process, network, file;
    const char* status;  // of detect_network_events
  } cases[] = {
      {"plexon", "plexon", true, true, 0xe, "plexon",
       "Success enabling process events; current state is enabled" + changed,
       "Success enabling network events; current state is enabled" + changed,
       "Success enabling file events; current state is enabled" + changed, "success"},
      {"plexon without a queue", "plexon", false, true, 0xe, "",
       "process events are not supported on this platform",
       "network events are not supported on this platform",
       "file events are not supported on this platform", "unsupported"},
      {"ebpf", "ebpf", false, true, 0xe, "ebpf",
       "Success enabling process events; current state is enabled" + changed,
       "Success enabling network events; current state is enabled" + changed,
       "Success enabling file events; current state is enabled" + changed, "success"},
      {"ebpf without a queue", "ebpf", true, false, 0xe, "",
       "process events are not supported on this platform",
       "network events are not supported on this platform",
       "file events are not supported on this platform", "unsupported"},
      {"auto takes plexon", "auto", true, true, 0xe, "plexon(auto)",
       "Success enabling process events; current state is enabled" + changed,
       "Success enabling network events; current state is enabled" + changed,
       "Success enabling file events; current state is enabled" + changed, "success"},
      {"auto falls back to ebpf", "Plexon", false, true, 0xe, "ebpf(auto)",
       "Success enabling process events; current state is enabled" + changed,
       "Success enabling network events; current state is enabled" + changed,
       "Success enabling file events; current state is enabled" + changed, "success"},
      {"auto falls back to kprobe", "", false, false, 0xe, "kprobe(auto)",
       "Failure enabling process events; current state is disabled" + changed,
       "Failure enabling network events; current state is disabled" + changed,
       "Failure enabling file events; current state is disabled" + changed, "failure"},
      {"kprobe serves nothing", "kprobe", true, true, 0xe, "kprobe",
       "Failure enabling process events; current state is disabled" + changed,
       "Failure enabling network events; current state is disabled" + changed,
       "Failure enabling file events; current state is disabled" + changed, "failure"},
      {"partial start", "plexon", true, true, 0x8, "plexon",
       "Success enabling process events; current state is enabled" + changed,
       "Failure enabling network events; current state is disabled" + changed,
       "Failure enabling file events; current state is disabled" + changed, "failure"},
  };
  for (const Case& c : cases) {
    SetUp();
    Probes::plexon = c.plexon;
    Probes::bypass = c.bypass;
    FakeWatcher::serves = c.serves;
    const Value::Map response = Apply(c.mode);
    EXPECT_EQ(Events::GetSettings().CaptureModeText.Get(), c.text) << c.name;
    EXPECT_EQ(Message(response, PolicyAction::DetectProcessEvents), c.process) << c.name;
    EXPECT_EQ(Message(response, PolicyAction::ConfigureProcessEvents), c.process) << c.name;
    EXPECT_EQ(Message(response, PolicyAction::DetectNetworkEvents), c.network) << c.name;
    EXPECT_EQ(Message(response, PolicyAction::DetectFileWriteEvents), c.file) << c.name;
    EXPECT_EQ(Message(response, PolicyAction::ConfigureFileEvents), c.file) << c.name;
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DetectNetworkEvents),
              c.status)
        << c.name;
    const bool served = std::string(c.status) != "failure" && std::string(c.status) != "unsupported";
    EXPECT_EQ(Events::GetState().running.load(), served || c.serves == 0x8) << c.name;
    EXPECT_EQ(EventSources::Instance().LoopThread().IsRunning(),
              served || c.serves == 0x8) << c.name;
    EventSources::Instance().StopWatchers();
  }
}

TEST_F(EventsConfigure, OnlyRelevantChangesRestart) {
  Apply("plexon");
  ASSERT_EQ(FakeWatcher::starts, 1);
  Value::Map response = Apply("plexon");
  EXPECT_EQ(FakeWatcher::starts, 1) << "an unchanged configuration restarts nothing";
  EXPECT_EQ(Message(response, PolicyAction::DetectProcessEvents),
            "Success enabling process events; current state is enabled");

  response = Apply("plexon", true, true, true, true);
  EXPECT_EQ(FakeWatcher::starts, 2);
  EXPECT_NE(Message(response, PolicyAction::DetectFileWriteEvents).find("changed."), std::string::npos);
  EXPECT_NE(Message(response, PolicyAction::DetectProcessEvents).find("changed."), std::string::npos);
  EXPECT_EQ(Message(response, PolicyAction::DetectNetworkEvents),
            "Success enabling network events; current state is enabled");

  response = Apply("plexon", false, true, true, true);
  EXPECT_EQ(FakeWatcher::starts, 3) << "other requested sources restart";
  EXPECT_EQ(Message(response, PolicyAction::DetectFileWriteEvents),
            "Success disabling file events; current state is disabled");

  const int stops = FakeWatcher::stops;
  response = Apply("plexon", false, false, false, true);
  EXPECT_EQ(FakeWatcher::stops, stops + 1);
  EXPECT_FALSE(Events::GetState().running.load());
  EXPECT_EQ(Events::GetState().activeFlags, 0u);
  EXPECT_FALSE(EventSources::Instance().LoopThread().IsRunning());
  EXPECT_EQ(Message(response, PolicyAction::DetectProcessEvents),
            "Success disabling process events; current state is disabled");
  Value::Map again;
  EXPECT_EQ(Events::Configure(nullptr, again), StatusCode::UnexpectedFailure);
}

// What the enrichment thread and the document sender are told: the types captured while the
// capture runs, the types sent, and the sender's own switches.
TEST_F(EventsConfigure, CaptureStateReachesTheEnrichmentThread) {
  struct Case {
    const char* name;
    const char* mode;
    bool plexon;
    uint32_t serves;
    bool file, network, process;
    uint32_t mask;
  } cases[] = {
      {"all served", "plexon", true, 0xe, true, true, true, 0xe},
      {"only process served", "plexon", true, 0x8, true, true, true, 0x8},
      {"file and process requested", "plexon", true, 0xe, true, false, true, 0xa},
      {"no queue", "plexon", false, 0xe, true, true, true, 0},
      {"kprobe serves nothing", "kprobe", true, 0xe, true, true, true, 0},
      {"nothing requested", "plexon", true, 0xe, false, false, false, 0},
  };
  QueueThread& thread = QueueThread::Instance();
  for (const Case& c : cases) {
    SetUp();
    // A capture in another mode runs before, so each case restarts it.
    Apply("ebpf");
    ASSERT_EQ(thread.capturing.load(), 1) << c.name;
    Probes::plexon = c.plexon;
    FakeWatcher::serves = c.serves;
    PolicyEvents record;
    record.captureMode = c.mode;
    record.fileCapture = c.file;
    record.networkCapture = c.network;
    record.processCapture = c.process;
    // Sending is chosen apart from capture.
    record.fileSend = !c.file;
    record.networkSend = true;
    record.enableCaps = c.plexon;
    record.emitDiagnosticFields = !c.plexon;
    Value::Map response;
    ASSERT_EQ(Events::Configure(&record, response), StatusCode::Success);
    EXPECT_EQ(thread.capture_mask.load(), c.mask) << c.name;
    EXPECT_EQ(thread.capturing.load(), c.mask != 0 ? 1 : 0) << c.name;
    EXPECT_EQ(thread.send_mask.load(), (c.file ? 0u : 0x2u) | 0x4u) << c.name;
    EventDocumentSender::Settings& sending = QueueThread::GlobalSender().GetSettings();
    EXPECT_EQ(sending.EnableCaps.Get(), c.plexon) << c.name;
    EXPECT_EQ(sending.EmitDiagnosticFields.Get(), !c.plexon) << c.name;
    EventSources::Instance().StopWatchers();
  }
}

TEST(SourceMessages, Texts) {
  struct Case {
    bool requested;
    SourceStatus entry;
    const char* text;
  } cases[] = {
      {false, {0, false, false}, "Success disabling file events; current state is disabled"},
      {true, {-1, false, false}, "Failure enabling file events; current state is disabled"},
      {true, {-10001, true, true},
       "Warning enabling file events; current state is enabled Source configuration changed."},
      {false, {-106, true, true}, "file events are not supported on this platform"},
  };
  for (const Case& c : cases) EXPECT_EQ(Events::SourceMessage("file", c.requested, c.entry), c.text);
  EXPECT_EQ(Events::SelectMode("ebpf"), CaptureMode::Ebpf);
  EXPECT_EQ(Events::SelectMode("KPROBE"), CaptureMode::Auto);
  EXPECT_EQ(Events::SelectMode(""), CaptureMode::Auto);
}

TEST(EventSourcesStop, BeforeAnyStartAndTwice) {
  EventSources sources;
  EXPECT_EQ(sources.StopWatchers(), StatusCode::Success);
  EXPECT_EQ(sources.Loop(), nullptr);
  EXPECT_EQ(sources.LoopThread().GetState(), Thread::Created);

  FakeWatcher::stops = 0;
  sources.CreateLoop();
  sources.watchers.push_back(std::make_shared<FakeWatcher>());
  sources.watchers[0]->Start(0x8, 0, *sources.Loop());
  ASSERT_EQ(sources.StartLoopThread(), StatusCode::Success);
  EXPECT_EQ(sources.StopWatchers(), StatusCode::Success);
  EXPECT_EQ(sources.LoopThread().GetState(), Thread::Created);
  EXPECT_EQ(sources.StopWatchers(), StatusCode::Success);
  EXPECT_EQ(FakeWatcher::stops, 2);
  EXPECT_EQ(sources.LoopThread().GetState(), Thread::Created);
  ASSERT_EQ(sources.StartLoopThread(), StatusCode::Success) << "the thread starts again";
  EXPECT_EQ(sources.StopWatchers(), StatusCode::Success);
}

// A descriptor callback that takes a while: Stop from another thread waits for it.
TEST(EventSourcesStop, StopWaitsForARunningCallback) {
  struct Slow {
    int fd = eventfd(0, EFD_NONBLOCK);
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
  } slow;
  ASSERT_GE(slow.fd, 0);
  EventLoop::Io io(
      [](void* context) {
        auto* s = static_cast<Slow*>(context);
        uint64_t value = 0;
        if (read(s->fd, &value, sizeof(value)) < 0) return;
        s->inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s->finished = true;
      },
      &slow);
  class Holder : public Watcher {
   public:
    Holder(EventLoop::Io& io, Slow& slow) : io_(io), slow_(slow) {}
    uint32_t Start(uint32_t, uint32_t, EventLoop& loop) override {
      io_.Start(loop, slow_.fd);
      return 0x8;
    }
    StatusCode Stop(EventLoop& loop) override {
      ScopedLock hold(loop.LoopMutex());
      finishedAtStop = slow_.finished.load();
      io_.Stop(loop);
      loop.SendWake();
      return StatusCode::Success;
    }
    bool finishedAtStop = false;

   private:
    EventLoop::Io& io_;
    Slow& slow_;
  };
  EventSources sources;
  sources.CreateLoop();
  auto holder = std::make_shared<Holder>(io, slow);
  sources.watchers.push_back(holder);
  holder->Start(0x8, 0, *sources.Loop());
  ASSERT_EQ(sources.StartLoopThread(), StatusCode::Success);
  const uint64_t one = 1;
  ASSERT_EQ(write(slow.fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  while (!slow.inside) std::this_thread::yield();
  EXPECT_EQ(sources.StopWatchers(), StatusCode::Success);
  EXPECT_TRUE(holder->finishedAtStop);
  close(slow.fd);
}

}  // namespace
