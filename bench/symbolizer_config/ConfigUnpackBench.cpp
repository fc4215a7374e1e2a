#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Options.h"
#include "Types.h"
#include "Yaml.h"

using namespace kelvara;

namespace {

struct TlsSettings {
  bool Enabled = false;
  std::string Certificate, Key, VerificationMode = "full";
  std::vector<std::string> Authorities, CipherSuites;
};
void kelvara_describe(RecordBuilder<TlsSettings>& b) {
  b.field("Enabled", &TlsSettings::Enabled, R"(config:"enabled")")
      .field("Certificate", &TlsSettings::Certificate, R"(config:"certificate")")
      .field("Key", &TlsSettings::Key, R"(config:"key")")
      .field("VerificationMode", &TlsSettings::VerificationMode, R"(config:"verification_mode")")
      .field("Authorities", &TlsSettings::Authorities, R"(config:"certificate_authorities")")
      .field("CipherSuites", &TlsSettings::CipherSuites, R"(config:"cipher_suites")");
}

struct Pipeline {
  std::string Name, Index;
  uint32_t Workers = 1;
  std::chrono::nanoseconds FlushInterval{std::chrono::seconds(1)};
  uint64_t BulkMaxSize = 50;
  bool Compress = false;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Fields;
};
void kelvara_describe(RecordBuilder<Pipeline>& b) {
  b.field("Name", &Pipeline::Name, R"(config:"name" validate:"required")")
      .field("Index", &Pipeline::Index, R"(config:"index")")
      .field("Workers", &Pipeline::Workers, R"(config:"workers" validate:"min=1,max=64")")
      .field("FlushInterval", &Pipeline::FlushInterval, R"(config:"flush_interval" validate:"positive")")
      .field("BulkMaxSize", &Pipeline::BulkMaxSize, R"(config:"bulk_max_size" validate:"nonzero")")
      .field("Compress", &Pipeline::Compress, R"(config:"compress")")
      .field("Labels", &Pipeline::Labels, R"(config:"labels")")
      .field("Fields", &Pipeline::Fields, R"(config:"fields")");
}

struct Service {
  std::string Host = "localhost:8260", Endpoint = "/";
  bool Verbose = false;
  uint64_t MemoryLimit = 0;
  std::shared_ptr<TlsSettings> SSL;
  std::vector<std::string> Hosts;
  std::string ApiKey;
  TlsSettings OutputSSL;
  std::vector<Pipeline> Pipelines;
  std::map<std::string, Any> Extra;
};
void kelvara_describe(RecordBuilder<Service>& b) {
  b.field("Host", &Service::Host, R"(config:"input.host")")
      .field("Endpoint", &Service::Endpoint, R"(config:"input.endpoint")")
      .field("Verbose", &Service::Verbose, R"(config:"input.verbose")")
      .field("MemoryLimit", &Service::MemoryLimit, R"(config:"input.memory_limit")")
      .field("SSL", &Service::SSL, R"(config:"input.ssl")")
      .field("Hosts", &Service::Hosts, R"(config:"output.trovex.hosts" validate:"required")")
      .field("ApiKey", &Service::ApiKey, R"(config:"output.trovex.api_key")")
      .field("OutputSSL", &Service::OutputSSL, R"(config:"output.trovex.ssl")")
      .field("Pipelines", &Service::Pipelines, R"(config:"pipelines")")
      .field("Extra", &Service::Extra, R"(config:"extra")");
}

std::string ServiceYaml() {
  std::string y = R"(input:
  host: 0.0.0.0:8260
  endpoint: /upload
  verbose: true
  memory_limit: 536870912
  ssl:
    enabled: true
    certificate: /etc/symbolizer/cert.pem
    key: /etc/symbolizer/key.pem
    certificate_authorities: [/etc/ca/a.pem, /etc/ca/b.pem]
output:
  trovex:
    hosts: ["https://db-1:9200", "https://db-2:9200", "https://db-3:9200"]
    api_key: ${TROVEX_API_KEY:none}
    ssl:
      enabled: true
      verification_mode: certificate
      cipher_suites: [ECDHE-ECDSA-AES-128-GCM-SHA256, ECDHE-RSA-AES-256-GCM-SHA384]
extra:
  region: eu-west-1
  tags: [a, b, c]
pipelines:
)";
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(i);
    y += "  - name: pipeline-" + n + "\n    index: frames-" + n + "\n    workers: " + std::to_string(1 + i % 8) +
         "\n    flush_interval: " + std::to_string(1 + i % 5) + "s\n    bulk_max_size: " + std::to_string(50 + i) +
         "\n    compress: " + (i % 2 ? "true" : "false") + "\n    labels: {team: t" + n + ", tier: " +
         (i % 3 ? "hot" : "cold") + "}\n    fields: [host.name, process.pid, stack." + n + "]\n";
  }
  return y;
}

const OptionList kOpts = {MetaData("symbolizer.yml"), PathSep("."), doResolveEnv, doVarExp};

void BM_YamlToRecord(benchmark::State& state) {
  std::string text = ServiceYaml();
  for (auto _ : state) {
    ConfigPtr cfg;
    if (Err e = yaml::NewConfig(text, kOpts, cfg)) state.SkipWithError(e->Text().c_str());
    Service s;
    if (Err e = Unpack(cfg, &s, kOpts)) state.SkipWithError(e->Text().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_YamlToRecord);

void BM_UnpackOnly(benchmark::State& state) {
  ConfigPtr cfg;
  if (Err e = yaml::NewConfig(ServiceYaml(), kOpts, cfg)) state.SkipWithError(e->Text().c_str());
  for (auto _ : state) {
    Service s;
    if (Err e = Unpack(cfg, &s, kOpts)) state.SkipWithError(e->Text().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_UnpackOnly);

void BM_YamlOnly(benchmark::State& state) {
  std::string text = ServiceYaml();
  for (auto _ : state) {
    ConfigPtr cfg;
    if (Err e = yaml::NewConfig(text, kOpts, cfg)) state.SkipWithError(e->Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_YamlOnly);

}  // namespace
