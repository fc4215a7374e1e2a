// The capture road from the kernel to the document output: a child exec'd on this machine is
// captured by the "events" component, completed by the enrichment thread and handed to the
// registered document output as its process document. The children run in private mount, UTS
// and network namespaces.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CallbackRegistry.h"
#include "DocumentOutput.h"
#include "EnrichUtils.h"
#include "EnrichmentCommon.h"
#include "Event.h"
#include "EventSink.h"
#include "EventSources.h"
#include "Events.h"
#include "KernelSupport.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "QueueThread.h"
#include "Value.h"

namespace {

// The fields of one received document that the tests look at.
struct Received {
  uint64_t pid = 0;
  std::string executable;
  std::string entityId;
  uint64_t parentPid = 0;
  std::string parentEntityId;
  std::vector<std::string> actions;
  std::string json;

  bool Did(const std::string& action) const {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
  }
};

// The output component as the capture road sees it: it keeps every document handed over.
class RecordingOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    Received item;
    document.GetAtPath("process.pid", item.pid);
    document.GetAtPath("process.executable", item.executable);
    document.GetAtPath("process.entity_id", item.entityId);
    document.GetAtPath("process.parent.pid", item.parentPid);
    document.GetAtPath("process.parent.entity_id", item.parentEntityId);
    Value::Map event;
    if (document.GetMap("event", event) == StatusCode::Success)
      event.GetStringVector("action", item.actions);
    item.json = document.ToJson();
    std::lock_guard<std::mutex> hold(lock_);
    received_.push_back(std::move(item));
    id = std::to_string(received_.size());
    return StatusCode::Success;
  }

  std::vector<Received> Of(pid_t pid) {
    std::vector<Received> found;
    std::lock_guard<std::mutex> hold(lock_);
    for (const Received& item : received_)
      if (item.pid == static_cast<uint64_t>(pid)) found.push_back(item);
    return found;
  }

 private:
  std::mutex lock_;
  std::vector<Received> received_;
};

std::string Describe(const std::vector<Received>& documents) {
  std::string text;
  for (const Received& item : documents) text += item.json + "\n";
  return text.empty() ? "no document" : text;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A child that waits in its own namespaces until it is let go, then execs the program, which
// inherits the pipe as its standard input.
struct HeldChild {
  pid_t pid = -1;
  int release = -1;

  bool Start(const std::string& program) {
    int in[2];
    if (pipe(in) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(in[1]);
      char go = 0;
      if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          read(in[0], &go, 1) != 1 || dup2(in[0], 0) != 0)
        _exit(100);
      close(in[0]);
      char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(101);
    }
    close(in[0]);
    release = in[1];
    return pid > 0;
  }
  // Lets the child exec.
  bool Go() const { return write(release, "g", 1) == 1; }
  // Closes its standard input; a reading program then ends.
  void CloseInput() {
    if (release >= 0) close(release);
    release = -1;
  }
  int Wait() {
    CloseInput();
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~HeldChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Wait();
    }
  }
};

std::string ExecutableOf(pid_t pid) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The entity id the process's procfs start time names; 22nd field of its stat line.
std::string EntityIdFromProcfs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  uint64_t start = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start = std::stoull(field);
  uint64_t ticks = 0;
  if (start == 0 || EnrichUtils::ProcStartTimeToTicks(start, ticks) != StatusCode::Success) return "";
  return EnrichmentCommon::MakeProcessEntityId(static_cast<int32_t>(pid), ticks);
}

std::string Resolved(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? resolved : path;
}

Value::Map EnrichmentPolicy(const std::string& mode) {
  Value::Map policy;
  const std::string text =
      R"({"inputs":[{"policy":{"linux":{"events":{"process":true,"file":false,"network":false},)"
      R"("advanced":{"kernel":{"capture_mode":")" +
      mode + R"("}}}}}]})";
  EXPECT_EQ(policy.ParseJson(text, false), StatusCode::Success);
  return policy;
}

class EnrichmentKernel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string why = KernelSkipReason();
    if (why.empty()) why = ChrootSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    output_ = std::make_shared<RecordingOutput>();
    Comms::SetDocumentOutput(output_);
    ASSERT_EQ(Events::Start(), StatusCode::Success);
    started_ = true;
    Value::Map response;
    // The whole application may fail on sections this test leaves out; the events step it needs
    // is checked on its own.
    PolicyTestSupport::SignAndApply(EnrichmentPolicy(GetParam()), response);
    ASSERT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::DetectProcessEvents),
              "success");
  }
  void TearDown() override {
    if (started_) {
      EXPECT_TRUE(SettleCapture());
      Events::Stop();
    }
    Comms::SetDocumentOutput(nullptr);
  }

  std::shared_ptr<RecordingOutput> output_;
  bool started_ = false;
};

TEST_P(EnrichmentKernel, AnExecdChildReachesTheOutputAsItsProcessDocument) {
  const std::string program = Resolved("/bin/cat");
  HeldChild child;
  ASSERT_TRUE(child.Start(program));
  ASSERT_TRUE(child.Go());
  ASSERT_TRUE(WaitFor([&] { return ExecutableOf(child.pid) == program; }));
  const std::string entityId = EntityIdFromProcfs(child.pid);
  ASSERT_FALSE(entityId.empty());
  const pid_t pid = child.pid;
  ASSERT_EQ(child.Wait(), 0);

  auto execAndEnd = [&] {
    bool exec = false, end = false;
    for (const Received& item : output_->Of(pid)) exec |= item.Did("exec"), end |= item.Did("end");
    return exec && end;
  };
  WaitFor(execAndEnd);
  const std::vector<Received> documents = output_->Of(pid);
  ASSERT_TRUE(execAndEnd()) << Describe(documents);
  for (const Received& item : documents) {
    EXPECT_EQ(item.entityId, entityId) << "one entity from fork to end\n" << item.json;
    // The parent comes from the process cache, which learnt this process from the scan.
    EXPECT_EQ(item.parentPid, static_cast<uint64_t>(getpid())) << item.json;
    EXPECT_EQ(item.parentEntityId, EntityIdFromProcfs(getpid())) << item.json;
    if (item.Did("exec")) {
      EXPECT_EQ(item.executable, program) << item.json;
    }
  }
}

// Holds the enrichment thread in the event callbacks at the exec of one process until let go.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<int32_t> pid{0};
  bool held = false;
  bool open = false;
};
Gate gGate;

void HoldAtExec(std::shared_ptr<Event>* event, void*) {
  const Event& e = **event;
  if (e.GetEventType() != EventType::Process || !e.HasOpcode() || e.GetOpcode() != 5 ||
      !e.HasPid() || e.GetPid() != gGate.pid.load())
    return;
  std::unique_lock<std::mutex> hold(gGate.lock);
  gGate.held = true;
  gGate.changed.notify_all();
  gGate.changed.wait(hold, [] { return gGate.open; });
}

// The process events the watchers hand over, by pid and opcode, before they are queued.
std::mutex gSubmittedLock;
std::vector<std::pair<int32_t, uint32_t>> gSubmitted;

void RecordAndSubmit(const std::shared_ptr<Event>& event) {
  if (event->GetEventType() == EventType::Process && event->HasPid() && event->HasOpcode()) {
    std::lock_guard<std::mutex> hold(gSubmittedLock);
    gSubmitted.emplace_back(event->GetPid(), event->GetOpcode());
  }
  SubmitEvent(event);
}

bool Submitted(pid_t pid, uint32_t opcode) {
  std::lock_guard<std::mutex> hold(gSubmittedLock);
  return std::find(gSubmitted.begin(), gSubmitted.end(),
                   std::make_pair(static_cast<int32_t>(pid), opcode)) != gSubmitted.end();
}

// The thread is stopped in the middle of a batch while more events wait in the queue: after the
// next start, the documents of both processes still reach the output.
TEST_P(EnrichmentKernel, StopAndStartLoseNothingQueued) {
  {
    std::lock_guard<std::mutex> hold(gSubmittedLock);
    gSubmitted.clear();
  }
  {
    std::lock_guard<std::mutex> hold(gGate.lock);
    gGate.held = gGate.open = false;
  }
  {
    // The loop's mutex is held while the watchers' callbacks run.
    EventSources& sources = EventSources::Instance();
    ASSERT_NE(sources.Loop(), nullptr);
    ScopedLock hold(sources.Loop()->LoopMutex());
    sources.sink = &RecordAndSubmit;
  }
  ASSERT_EQ(CallbackRegistry::Instance().Register("hold-at-exec", &HoldAtExec), StatusCode::Success);
  auto letGo = [] {
    std::lock_guard<std::mutex> hold(gGate.lock);
    gGate.open = true;
    gGate.changed.notify_all();
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    letGo();
    CallbackRegistry::Instance().Unregister("hold-at-exec");
  }};

  const std::string cat = Resolved("/bin/cat"), truePath = Resolved("/bin/true");
  HeldChild held, queued;
  ASSERT_TRUE(held.Start(cat));
  gGate.pid = held.pid;
  ASSERT_TRUE(held.Go());
  {
    std::unique_lock<std::mutex> hold(gGate.lock);
    ASSERT_TRUE(gGate.changed.wait_for(hold, std::chrono::seconds(15), [] { return gGate.held; }))
        << "the exec never reached the callbacks";
  }
  const pid_t first = held.pid;
  ASSERT_EQ(held.Wait(), 0);
  ASSERT_TRUE(queued.Start(truePath));
  const pid_t second = queued.pid;
  ASSERT_TRUE(queued.Go());
  ASSERT_EQ(queued.Wait(), 0);
  ASSERT_TRUE(WaitFor([&] { return Submitted(first, 2) && Submitted(second, 2); }))
      << "both ends were queued";

  QueueThread& thread = QueueThread::Instance();
  StatusCode stopped = StatusCode::UnexpectedFailure;
  std::thread stopper([&] { stopped = Events::Stop(); });
  const bool asked = WaitFor([&] { return thread.stopping.load() != 0 && GetEventQueue().IsClosed(); });
  letGo();
  stopper.join();
  ASSERT_TRUE(asked);
  ASSERT_EQ(stopped, StatusCode::Success);
  EXPECT_FALSE(thread.GetThreadObject().IsRunning());
  EXPECT_GT(GetEventQueue().Size(), 0u) << "events were left in the queue";
  for (const Received& item : output_->Of(first)) EXPECT_FALSE(item.Did("end")) << item.json;
  EXPECT_TRUE(output_->Of(second).empty()) << Describe(output_->Of(second));

  ASSERT_EQ(Events::Start(), StatusCode::Success);
  // The stop sent what the aggregator held, so the exec and the end may be two documents.
  auto ended = [&](pid_t pid, const std::string& program) {
    bool exec = false, end = false;
    for (const Received& item : output_->Of(pid)) {
      if (item.executable != program) continue;
      exec = exec || item.Did("exec");
      end = end || item.Did("end");
    }
    return exec && end;
  };
  WaitFor([&] { return ended(first, cat) && ended(second, truePath); });
  EXPECT_TRUE(ended(first, cat)) << Describe(output_->Of(first));
  EXPECT_TRUE(ended(second, truePath)) << Describe(output_->Of(second));
}

INSTANTIATE_TEST_SUITE_P(Modes, EnrichmentKernel, ::testing::Values("plexon", "ebpf"));

}  // namespace
