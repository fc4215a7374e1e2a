#include "support/DocumentLogFixture.h"

#include <msgpack.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "LastId.h"
#include "LogStorage.h"
#include "support/StoreFiles.h"

std::string Packed(const std::function<void(msgpack_packer&)>& fill) {
  msgpack_sbuffer buffer;
  msgpack_sbuffer_init(&buffer);
  msgpack_packer packer;
  msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
  fill(packer);
  std::string bytes(buffer.data, buffer.size);
  msgpack_sbuffer_destroy(&buffer);
  return bytes;
}

void PackText(msgpack_packer& packer, const std::string& text) {
  msgpack_pack_str(&packer, text.size());
  msgpack_pack_str_body(&packer, text.data(), text.size());
}

std::string FormOne(const std::string& index, const std::string& id, bool alert) {
  return Packed([&](msgpack_packer& p) {
    msgpack_pack_map(&p, 7);
    PackText(p, "version");
    msgpack_pack_uint8(&p, 1);
    PackText(p, "index");
    PackText(p, index);
    PackText(p, "document");
    PackText(p, "{}");
    PackText(p, "id");
    PackText(p, id);
    PackText(p, "is_event");
    msgpack_pack_true(&p);
    PackText(p, "is_alert");
    alert ? msgpack_pack_true(&p) : msgpack_pack_false(&p);
    PackText(p, "rejected");
    msgpack_pack_false(&p);
  });
}

DocumentLogging::Environment TestEnvironment(const std::string& stateDirectory,
                                             TestSettings& settings, const std::string& hostId) {
  DocumentLogging::Environment environment = DocumentLogging::Environment::Defaults();
  environment.hostId = [hostId](std::string& id) {
    id = hostId;
    return StatusCode(StatusCode::Success);
  };
  environment.stateDirectory = [stateDirectory] { return stateDirectory; };
  environment.pruneFlushed = [&settings] { return settings.pruneFlushed.load(); };
  environment.smallRollover = [&settings] { return settings.smallRollover.load(); };
  environment.wait = [&settings](Condition& condition, uint32_t ms) {
    {
      std::lock_guard<std::mutex> locked(settings.waitsLock);
      settings.waits.push_back(ms);
    }
    return condition.TimedWait(std::min(ms, settings.maxWaitMs.load()));
  };
  return environment;
}

Comms::DataStreamDocument EventOf(const std::string& id, const std::string& text) {
  Comms::DataStreamDocument document;
  document.index = "logs-endpoint.events.process-default";
  document.document = text;
  document.id = id;
  document.rejected = false;
  document.is_event = true;
  return document;
}

std::shared_ptr<DocumentLogging::Document> RecordOf(const Comms::DataStreamDocument& document) {
  auto record = std::make_shared<DocumentLogging::Document>();
  record->id = document.id;
  document.Pack(record->body);
  return record;
}

std::vector<std::string> IdsOnDisk(const std::string& directory, const std::string& hostId) {
  char scratch[] = "/tmp/ids-on-disk-XXXXXX";
  if (!mkdtemp(scratch)) return {};
  const std::string copy = scratch;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.is_regular_file())
      std::filesystem::copy_file(entry.path(), copy + "/" + entry.path().filename().string(),
                                 ignored);
  }
  KeyInfo key;
  LogStorage::GenerateKey(hostId, DocumentLogging::kIvDigestByte, key);
  Collector collector;
  {
    LogStorage storage;
    storage.LoadExisting(copy, key);
    storage.ForEachStore(Collector::Callback, &collector);
  }
  std::filesystem::remove_all(copy, ignored);
  std::vector<std::string> ids;
  for (const Record& record : collector.records) ids.push_back(record.id);
  return ids;
}

bool WaitUntil(const std::function<bool()>& done, uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TestSender::TestSender(DocumentLogging::ReplayChannel& channel, DocumentLogging::Logger& logger,
                       size_t batch)
    : channel_(channel), logger_(logger), batch_(batch), thread_([this] { Run(); }) {}

TestSender::~TestSender() { Stop(); }

void TestSender::Stop() {
  done_.store(true);
  if (thread_.joinable()) thread_.join();
}

void TestSender::Run() {
  while (!done_.load()) {
    std::vector<std::shared_ptr<Comms::DataStreamDocument>> batch;
    if (paused_.load() || !channel_.queue.TryPopMany(batch, batch_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    {
      std::lock_guard<std::mutex> locked(lock_);
      for (const auto& document : batch) received_.push_back(document->id);
    }
    const std::string& last = batch.back()->id;
    if (LastId::Write(logger_.environment.stateDirectory(), last) == StatusCode::Success)
      logger_.SetPruneUpToId(last);
    channel_.wake.Signal();
  }
}

std::vector<std::string> TestSender::Received() {
  std::lock_guard<std::mutex> locked(lock_);
  return received_;
}

size_t TestSender::Count() {
  std::lock_guard<std::mutex> locked(lock_);
  return received_.size();
}

TestReplay::TestReplay(DocumentLogging::ReplayChannel& channel, DocumentLogging::Logger& logger)
    : channel_(channel), thread_([&channel, &logger] { DocumentLogging::RunReplay(&channel, logger); }) {}

TestReplay::~TestReplay() {
  channel_.Stop();
  thread_.join();
}
