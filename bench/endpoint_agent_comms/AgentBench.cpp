// The endpoint's share of a check-in: from a received CheckinExpected to the CheckinObserved
// written back (the network left out), and the conversion of a large unit configuration.
#include <benchmark/benchmark.h>
#include <google/protobuf/struct.pb.h>

#include <string>

#include "AgentComms.h"
#include "AgentStreams.h"
#include "GrpcLib.h"
#include "Value.h"
#include "norvane-agent-client.pb.h"

namespace {

class MemoryHost : public AgentComms::AgentHost {
 public:
  StatusCode LoadStoredConfig(Value::Map& document) override {
    return stored_.empty() ? StatusCode(StatusCode::NotFound) : document.ParseJson(stored_, false);
  }
  StatusCode StoreConfig(const std::string& text) override {
    stored_ = text;
    return StatusCode::Success;
  }
  StatusCode KeepVerificationKey(const std::string&) override { return StatusCode::Success; }
  bool ConfigSealed() override { return false; }
  StatusCode SealConfig(const std::string&, bool) override { return StatusCode::Success; }
  void StartSealDeadline() override {}
  bool TakeSealRestored() override { return false; }
  StatusCode ReadConfigText(std::string& text) override {
    text = stored_;
    return StatusCode::Success;
  }
  StatusCode ApplyStoredConfig() override { return StatusCode::Success; }
  StatusCode ReapplyPolicy(Value::Map&) override { return StatusCode::Success; }
  int32_t PolicyState() override { return 2; }
  void SetPolicyState(int32_t) override {}
  void SetAgentDisconnected(bool) override {}
  void RequestReapply() override {}
  std::string AgentId() override { return "a"; }
  void RequestShutdown() override {}
  StatusCode RecordIsolation(const Value::Map&, const std::string&) override { return StatusCode::Success; }
  void RunResponseAction(const AgentComms::ResponseActionCall&) override {}
  StatusCode CheckUpload(const Value::Map&, AgentComms::ResponseActionCall&) override { return StatusCode::Success; }
  void RunUpload(const Value::Map&, const AgentComms::ResponseActionCall&) override {}
  void RequestMetadata() override {}
  void SendDocument(const Value::Map&) override {}
  StatusCode CollectDiagnostics(std::vector<AgentComms::DiagnosticFile>&, bool) override {
    return StatusCode::Success;
  }
  StatusCode SendUnenroll() override { return StatusCode::Success; }
  bool AgentServiceExists() override { return false; }
  StatusCode StartAgentService() override { return StatusCode::NotFound; }

 private:
  std::string stored_;
};

class CountingContext : public AgentComms::AgentContext {
 public:
  CountingContext() : AgentContext("token") {}
  StatusCode OpenCheckinStream(AgentComms::Connection*) override { return StatusCode::Success; }
  StatusCode ReadCheckinExpected() override { return StatusCode::Success; }
  StatusCode SendCheckinObserved(AgentComms::StatePair state, const std::string& message) override {
    proto::CheckinObserved observed;
    const StatusCode status = AgentComms::BuildCheckinObserved(*this, state, message, observed);
    bytes += observed.SerializeAsString().size();
    return status;
  }
  size_t bytes = 0;
};

void SetString(google::protobuf::Struct& s, const std::string& key, const std::string& value) {
  (*s.mutable_fields())[key].set_string_value(value);
}

// Each round brings a changed policy, so it goes the whole way: convert, compare, verify (no
// key yet), store, apply and report.
void BM_CheckinExpectedToObserved(benchmark::State& state) {
  AgentComms::SetHost(std::make_shared<MemoryHost>());
  CountingContext context;
  proto::CheckinExpected message;
  proto::UnitExpected* input = message.add_units();
  input->set_type(proto::INPUT);
  input->set_state(proto::HEALTHY);
  input->set_id("in");
  auto* source = input->mutable_config()->mutable_source();
  auto& signedBlock = *(*source->mutable_fields())["signed"].mutable_struct_value();
  SetString(signedBlock, "data", "eyJhIjoxfQ==");  // {"a":1}
  SetString(signedBlock, "signature", "");
  auto& policy = *(*source->mutable_fields())["policy"].mutable_struct_value();
  for (int i = 0; i < 200; ++i) SetString(policy, "setting" + std::to_string(i), "value " + std::to_string(i));
  proto::UnitExpected* output = message.add_units();
  output->set_type(proto::OUTPUT);
  output->set_id("out");
  output->mutable_config()->set_type("trovex");
  SetString(*output->mutable_config()->mutable_source(), "hosts", "https://db:9200");
  uint64_t round = 0;
  for (auto _ : state) {
    SetString(policy, "round", std::to_string(++round));
    if (AgentComms::ProcessCheckinExpected(context, message) != 0) state.SkipWithError("refused");
  }
  benchmark::DoNotOptimize(context.bytes);
  AgentComms::SetHost(nullptr);
}
BENCHMARK(BM_CheckinExpectedToObserved)->Unit(benchmark::kMicrosecond);

// About 1 MB in wire form: a thousand sub-structs of texts, numbers and lists.
google::protobuf::Struct LargeStruct() {
  google::protobuf::Struct s;
  for (int i = 0; i < 1000; ++i) {
    auto& sub = *(*s.mutable_fields())["entry" + std::to_string(i)].mutable_struct_value();
    for (int j = 0; j < 10; ++j) {
      SetString(sub, "text" + std::to_string(j), std::string(64, static_cast<char>('a' + j)));
      (*sub.mutable_fields())["number" + std::to_string(j)].set_number_value(i * 1000.5 + j);
    }
    auto* list = (*sub.mutable_fields())["list"].mutable_list_value();
    for (int j = 0; j < 10; ++j) list->add_values()->set_number_value(j);
  }
  return s;
}

void BM_StructToDocument1MB(benchmark::State& state) {
  const google::protobuf::Struct s = LargeStruct();
  for (auto _ : state) {
    Value::Map document;
    if (GrpcLib::StructToDocument(s, document) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(document.Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.ByteSizeLong()));
  state.counters["wire_bytes"] = static_cast<double>(s.ByteSizeLong());
}
BENCHMARK(BM_StructToDocument1MB)->Unit(benchmark::kMillisecond);

}  // namespace
