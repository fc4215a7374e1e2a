#include <absl/time/time.h>
#include <antlr4-runtime.h>
#include <benchmark/benchmark.h>
#include <boost/version.hpp>
#include <elfutils/libdwfl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <re2/re2.h>
#include <simdjson.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Probe.grpc.pb.h"
#include "ProbeLexer.h"
#include "ProbeParser.h"

extern "C" int probe_c_libraries(void);
extern "C" int probe_sum(const char* text, long* result);

extern "C" int probe_check(const char* what, int ok) {
  std::printf("probe: %-10s %s\n", what, ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

int main() {
  int failed = probe_c_libraries();
  failed += probe_check("rdkafka++", RdKafka::version() > 0);
  failed += probe_check("yaml-cpp", YAML::Load("a: 1")["a"].as<int>() == 1);
  failed += probe_check("re2", RE2::FullMatch("probe", "p.*e"));
  failed += probe_check("json", nlohmann::json::parse(R"({"a":1})")["a"] == 1);
  failed += probe_check("boost", BOOST_VERSION >= 107400);
  failed += probe_check("absl", absl::FormatDuration(absl::Seconds(2)) == "2s");
  simdjson::dom::parser parser;
  failed += probe_check("simdjson", parser.parse(simdjson::padded_string(std::string(R"({"a":1})")))
                                            .error() == simdjson::SUCCESS);
  failed += probe_check("libdw", dwfl_version(nullptr) != nullptr);
  failed += probe_check("gtest", testing::UnitTest::GetInstance() != nullptr);
  failed += probe_check("benchmark", benchmark::RegisterBenchmark("probe", [](benchmark::State& state) {
                                       for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
                                     }) != nullptr);
  probe::Ping ping;
  (*ping.mutable_body()->mutable_fields())["a"].set_number_value(1);
  failed += probe_check("protobuf", ping.ByteSizeLong() > 0);
  auto channel = grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials());
  failed += probe_check("grpc", !grpc::Version().empty() && probe::Prober::NewStub(channel) != nullptr);
  antlr4::ANTLRInputStream input("1 + 2");
  ProbeLexer lexer(&input);
  antlr4::CommonTokenStream tokens(&lexer);
  ProbeParser grammar(&tokens);
  grammar.sum();
  failed += probe_check("antlr", grammar.getNumberOfSyntaxErrors() == 0);
  long sum = 0;
  failed += probe_check("bison", probe_sum("1 + 2 + 39", &sum) == 0 && sum == 42);
  return failed == 0 ? 0 : 1;
}
