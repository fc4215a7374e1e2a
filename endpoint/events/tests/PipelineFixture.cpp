#include "PipelineFixture.h"

#include "Trust.h"

namespace {

class NameTrust : public FilterLib::CompiledFilter {
 public:
  explicit NameTrust(std::set<std::string> names) : names_(std::move(names)) {}
  bool Matches(const Value::Map& document) const override {
    std::string name;
    return document.GetAtPath("process.name", name) == StatusCode::Success &&
           names_.count(name) != 0;
  }

 private:
  std::set<std::string> names_;
};

}  // namespace

void PipelineTest::SetUp() {
  EnrichTest::SetUp();
  Trust::Reset();
  sender_ = std::make_unique<EventDocumentSender>(EventDocumentSender::Collaborators{
      &cache_, &filters_, &limits_, &volume_, &sendMask_, consumer_.Output()});
  thread_ = std::make_unique<QueueThread>(QueueThread::Collaborators{
      &queue_, &cache_, &network_, &files_, &callbacks_, &processAggregator_,
      &networkAggregator_, sender_.get(), [this] { return cpuLimit_.load(); },
      [this] { return uninstall_.load(); }, [this](uint32_t microseconds) {
        EXPECT_EQ(microseconds, QueueThread::kThrottleUs);
        ++sleeps_;
      }});
  thread_->capturing.store(1);
}

void PipelineTest::TearDown() {
  thread_.reset();
  Trust::Reset();
  EnrichTest::TearDown();
}

void PipelineTest::AddCallback(const std::string& name) {
  records_.push_back(std::make_unique<CallbackRecord>(CallbackRecord{this, name}));
  ASSERT_EQ(callbacks_.Register(name, &Record, records_.back().get()), StatusCode::Success);
}

void PipelineTest::Record(std::shared_ptr<::Event>* event, void* user) {
  auto* record = static_cast<CallbackRecord*>(user);
  ScopedLock locked(record->test->seenLock_);
  record->test->seen_.push_back(record->name + ":" + std::to_string((*event)->GetPid()));
}

void PipelineTest::TrustNames(std::set<std::string> names) {
  FilterLib::FilterList global;
  if (!names.empty()) global.Add(std::make_shared<NameTrust>(std::move(names)));
  Trust::SetLists(FilterLib::FilterList(), std::move(global));
}

std::vector<std::string> PipelineTest::Seen() {
  ScopedLock locked(seenLock_);
  return seen_;
}

std::string PipelineTest::SentText(size_t i, const std::string& path) {
  const std::vector<Received> sent = Sent();
  if (i >= sent.size()) return "<not sent>";
  std::string text;
  if (sent[i].document.GetAtPath(path, text) != StatusCode::Success) return "<none>";
  return text;
}

std::shared_ptr<ProcessCacheEntry> PipelineTest::Cached(uint32_t pid) {
  std::shared_ptr<ProcessCacheEntry> found;
  ReadLocked locked(cache_.Lock());
  cache_.FindByPid(pid, found, true);
  return found;
}

std::shared_ptr<NetworkEvent> PipelineTest::Connection(uint32_t opcode, int32_t pid,
                                                       const std::string& source,
                                                       uint32_t sourcePort,
                                                       const std::string& destination,
                                                       uint32_t destinationPort) {
  auto event = MakeNetworkEvent(true);
  event->CaptureSource = 2;
  event->SetOpcode(opcode);
  event->SetTimestamp(kTicks);
  event->SetPid(pid);
  event->SetNetworkTransport(std::string("tcp"));
  event->SetSourceIpAddress(source);
  event->SetSourceAddress(source);
  event->SetSourcePort(sourcePort);
  event->SetDestinationIpAddress(destination);
  event->SetDestinationAddress(destination);
  event->SetDestinationPort(destinationPort);
  return event;
}

std::shared_ptr<FileEvent> PipelineTest::FileAt(uint32_t opcode, int32_t pid,
                                                const std::string& path) {
  auto event = MakeFileEvent(true);
  event->SetOpcode(opcode);
  event->SetTimestamp(kTicks);
  event->SetPid(pid);
  event->SetFilePath(FileSystemPath(path));
  return event;
}
