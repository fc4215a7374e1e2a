#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "File.h"
#include "Log.h"
#include "LoggingFile.h"
#include "LoggingWriter.h"

namespace {

// One logging call served by the file handler alone: the record and the queue push. The queue
// is emptied outside the timing whenever it fills.
void BM_FileHandlerCall(benchmark::State& state) {
  Log::RemoveAllHandlers();
  Log::AddHandler(LogInfo, &LoggingFileHandler::Write);
  auto& queue = LoggingFileHandler::Queue();
  queue.Reset();
  std::vector<LogRecordPtr> taken;
  int value = 0;
  for (auto _ : state) {
    NV_LOG(LogInfo, "Connection %d to %s closed after %u bytes", ++value, "10.0.0.7:443", 5120u);
    if (queue.Size() >= LoggingFileHandler::kQueueMaximum - 1) {
      state.PauseTiming();
      taken.clear();
      queue.TryPopMany(taken, LoggingFileHandler::kQueueMaximum);
      state.ResumeTiming();
    }
  }
  Log::RemoveAllHandlers();
  queue.Reset();
}
BENCHMARK(BM_FileHandlerCall);

// The writer's side: batches of 1000 records turned into JSON lines and appended to the file,
// rotation included.
void BM_WriterThroughput(benchmark::State& state) {
  char pattern[] = "/tmp/logbenchXXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  LoggingWriter& writer = LoggingWriter::Instance();
  if (writer.StartUp(std::string(dir) + "/log") != StatusCode::Success) {
    state.SkipWithError("writer start-up failed");
    return;
  }
  std::vector<LogRecordPtr> batch;
  for (int i = 0; i < 1000; ++i) {
    auto record = std::make_shared<LogRecord>();
    record->level = LogInfo;
    record->file = "Connection.cpp";
    record->line = 120;
    record->hasTime = true;
    record->seconds = 1709208000 + i;
    record->nanoseconds = 123456789;
    record->agentId = "11111111-1111-1111-1111-111111111111";
    record->processId = 4242;
    record->threadId = 4250;
    record->message = "Connection.cpp:120 Connection " + std::to_string(i) +
                      " to 10.0.0.7:443 closed after 5120 bytes";
    batch.push_back(record);
  }
  for (auto _ : state) writer.WriteRecords(batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  writer.CloseFile();
  PlatformFile::RemoveTree(dir);
}
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
