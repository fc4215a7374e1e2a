#include "PolicyComms.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "AgentGlobals.h"
#include "PolicyResponse.h"
#include "ProxySettings.h"
#include "ResponseText.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"

namespace {

Value::Map CommsJson(const std::string& json) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(json, false), StatusCode::Success) << json;
  return map;
}

struct Outcome {
  PolicyComms comms;
  Value::Map response;
  std::string status;
  std::string message;
};

// Reads a comms section; `extra` holds further members of the document root.
Outcome ReadComms(const std::string& root) {
  Outcome out;
  EXPECT_EQ(out.comms.Read(CommsJson(root), out.response), StatusCode::Success);
  out.status = PolicyResponse::GetActionStatus(out.response, PolicyAction::ConfigureOutput);
  out.message = ActionMessage(out.response, "configure_output");
  return out;
}

const char* kTrovex = R"("trovex":{"hosts":["db:9200"]})";

TEST(PolicyCommsTest, TheFirstOutputMapDecides) {
  struct Case {
    const char* name;
    std::string output;
    Comms::OutputType type;
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {"trovex before kafka", std::string(R"({"kafka":{"hosts":["k:9092"]},)") + kTrovex + "}",
       Comms::OutputType::Trovex, "success", "Successfully read output configuration"},
      {"text instead of map", R"({"trovex":"db:9200","file":{"path":"/tmp/out.ndjson"}})",
       Comms::OutputType::File, "success", "Successfully read output configuration"},
      {"drevlo before file", R"({"file":{"path":"/x"},"drevlo":{"hosts":["d:5044"]}})",
       Comms::OutputType::Drevlo, "success", "Successfully read output configuration"},
      {"kafka alone", R"({"kafka":{"hosts":["k:9092"],"topic":"events"}})",
       Comms::OutputType::Kafka, "success", "Successfully read output configuration"},
      {"kafka without topic", R"({"kafka":{"hosts":["k:9092"]}})", Comms::OutputType::Kafka,
       "failure", "Failed to read kafka output configuration: Invalid configuration"},
      {"file without path", R"({"file":{}})", Comms::OutputType::File, "failure",
       "Failed to read file output configuration: Invalid configuration"},
      {"no output", R"({"other":{}})", Comms::OutputType::None, "failure",
       "Failed to read output configuration"},
      {"trovex without hosts", R"({"trovex":{}})", Comms::OutputType::Trovex, "failure",
       "Failed to read trovex output configuration: No valid hosts provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = ReadComms(R"({"output":)" + c.output + "}");
    EXPECT_EQ(out.comms.output.type, c.type);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
  }
  Outcome file = ReadComms(R"({"output":{"file":{"path":"/tmp/out.ndjson"}}})");
  EXPECT_EQ(file.comms.output.filePath, "/tmp/out.ndjson");
  EXPECT_TRUE(file.comms.output.trovex.hosts.empty()) << "no trovex key is read for a file";
}

TEST(PolicyCommsTest, QueueFlushAndAlertLimits) {
  struct Case {
    const char* name;
    std::string root;
    uint32_t events;
    uint32_t minEvents;
    uint64_t timeoutMs;
    uint64_t bulk;
    bool warning;
  };
  const uint64_t kInf = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const std::string file = R"("output":{"file":{"path":"/x"}})";
  const std::string trovex = std::string(R"("output":{)") + kTrovex + "}";
  auto queue = [](const std::string& output, const std::string& mem) {
    return "{" + output + R"(,"queue":{"mem":)" + mem + "}}";
  };
  const Case cases[] = {
      {"defaults", "{" + file + "}", 3200, 1600, 10000, 400, false},
      {"queue 50 lowers the bulk size", queue(trovex, R"({"events":50})"), 50, 1600, 10000, 50,
       false},
      {"queue 3200", queue(trovex, R"({"events":3200})"), 3200, 1600, 10000, 1600, false},
      {"small queue over a small bulk size",
       "{\"output\":{\"trovex\":{\"hosts\":[\"h\"],\"bulk_max_size\":1}},"
       "\"queue\":{\"mem\":{\"events\":50}}}",
       100, 1600, 10000, 1, false},
      {"minimum 0", queue(file, R"({"flush":{"min_events":0}})"), 3200, 100, 10000, 400, false},
      {"minimum 250", queue(file, R"({"flush":{"min_events":250}})"), 3200, 250, 10000, 400, false},
      {"5s", queue(file, R"({"flush":{"timeout":"5s"}})"), 3200, 1600, 5000, 400, false},
      {"1m30s", queue(file, R"({"flush":{"timeout":"1m30s"}})"), 3200, 1600, 90000, 400, false},
      {"250ms", queue(file, R"({"flush":{"timeout":"250ms"}})"), 3200, 1600, 250, 400, false},
      {"1.5s", queue(file, R"({"flush":{"timeout":"1.5s"}})"), 3200, 1600, 1500, 400, false},
      {"0", queue(file, R"({"flush":{"timeout":"0"}})"), 3200, 1600, 0, 400, false},
      {"inf", queue(file, R"({"flush":{"timeout":"inf"}})"), 3200, 1600, kInf, 400, false},
      {"-2s is refused", queue(file, R"({"flush":{"timeout":"-2s"}})"), 3200, 1600, 10000, 400,
       true},
      {"abc", queue(file, R"({"flush":{"timeout":"abc"}})"), 3200, 1600, 10000, 400, true},
      {"seconds without unit", queue(file, R"({"flush":{"timeout":"5"}})"), 3200, 1600, 10000, 400,
       true},
      {"queue as text", queue(file, R"({"events":"640"})"), 640, 1600, 10000, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({LogWarning});
    Outcome out = ReadComms(c.root);
    EXPECT_EQ(out.comms.output.batch.memEvents, c.events);
    EXPECT_EQ(out.comms.output.batch.flushMinEvents, c.minEvents);
    EXPECT_EQ(out.comms.output.batch.flushTimeoutMs, c.timeoutMs);
    EXPECT_EQ(out.comms.output.trovex.bulkMaxSize, c.bulk);
    EXPECT_EQ(log.Count("Failed to parse queue timeout, using default value of 10s"),
              c.warning ? 1u : 0u);
  }

  Outcome limits = ReadComms(R"({"diagnostic":{"linux":{"alerts":{"rate":{"max_rate":60,
      "combined_limit":5,"max_burst_per_event_code":"200","max_burst_per_rule_id":300}}}}})");
  EXPECT_EQ(limits.comms.output.alertRate.windowSeconds, 60u);
  EXPECT_EQ(limits.comms.output.alertRate.combinedLimit, 5u);
  EXPECT_EQ(limits.comms.output.alertRate.perEventCode, 200);
  EXPECT_EQ(limits.comms.output.alertRate.perRuleId, 10) << "300 does not fit 8 bits";
  EXPECT_EQ(limits.comms.output.type, Comms::OutputType::None);
}

TEST(PolicyCommsTest, DataStreamsArePublishedWhateverTheOutput) {
  struct Case {
    const char* name;
    std::string root;
    int32_t kind;
    const char* index;
    const char* ns;
  };
  const std::string prod = R"("inputs":[{"data_stream":{"namespace":"prod"},"policy":{"linux":{
      "data_stream":{"metrics":{"namespace":"perf"},"file":{"type":"traces","dataset":"d"}}}}}])";
  const Case cases[] = {
      {"defaults", "{}", 1, "logs-endpoint.alerts-default", "default"},
      {"defaults heartbeat", "{}", 15, ".logs-endpoint.heartbeat-default", "default"},
      {"namespace alerts", "{" + prod + "}", 1, "logs-endpoint.alerts-prod", "prod"},
      {"namespace heartbeat", "{" + prod + "}", 15, ".logs-endpoint.heartbeat-prod", "prod"},
      {"metrics namespace alone", "{" + prod + "}", 12, "metrics-endpoint.metrics-perf", "perf"},
      {"metadata keeps the default", "{" + prod + "}", 10, "metrics-endpoint.metadata-prod",
       "prod"},
      {"type and dataset", "{" + prod + "}", 2, "traces-d-prod", "prod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataStreams::Publish(nullptr);
    Outcome out = ReadComms(c.root);
    int row = 0;
    while (PolicyComms::kDataStreamKinds[row].kind != c.kind) ++row;
    EXPECT_EQ(out.comms.dataStreams[row].indexName, c.index);
    std::string type, dataset, ns;
    DataStreams::Get(c.kind, type, dataset, ns);
    EXPECT_EQ(type + "-" + dataset + "-" + ns, c.index);
    EXPECT_EQ(ns, c.ns);
    EXPECT_EQ(out.status, "failure") << "no output map, yet the table is replaced";
  }
}

TEST(PolicyCommsTest, StrictModeWarnsInReadOrder) {
  struct Case {
    const char* mode;
    const char* lastMissing;
  };
  // The later reported key replaces the message of the earlier one.
  const Case cases[] = {
      {"normal", "Strict mode failure, missing queue.mem.flush.timeout"},
      {"advanced",
       "Strict mode failure, missing diagnostic.linux.alerts.rate.max_burst_per_rule_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Outcome out = ReadComms(
        std::string(R"({"output":{"file":{"path":"/x"}},"inputs":[{"policy":{"strict":")") +
        c.mode + R"("}}]})");
    EXPECT_EQ(ActionMessage(out.response, "load_config"), c.lastMissing);
    EXPECT_EQ(PolicyResponse::GetActionStatus(out.response, PolicyAction::LoadConfig), "warning");
  }
  Outcome off =
      ReadComms(R"({"output":{"file":{"path":"/x"}},"inputs":[{"policy":{"strict":"off"}}]})");
  EXPECT_EQ(PolicyResponse::GetActionStatus(off.response, PolicyAction::LoadConfig), "");
}

// ---- Trovex settings

struct TrovexOutcome {
  StatusCode status = StatusCode::Success;
  Comms::CommsSettings output;
  Value::Map response;
};

TrovexOutcome ReadTrovex(const std::string& trovex, const std::string& rest = "") {
  TrovexOutcome out;
  out.status = PolicyComms::ReadTrovexSettings(
      CommsJson(R"({"output":{"trovex":)" + trovex + "}" + rest + "}"), out.response, out.output);
  return out;
}

TEST(PolicyCommsTest, TrovexHostsAreNormalised) {
  struct Case {
    const char* name;
    const char* trovex;
    std::vector<std::string> hosts;
    StatusCode status;
    const char* logged;
  };
  const Case cases[] = {
      {"name and port", R"({"hosts":["db:9200"]})", {"https://db:9200"}, 0, nullptr},
      {"protocol http",
       R"({"protocol":"http","hosts":["db:9200"]})",
       {"http://db:9200"},
       0,
       nullptr},
      {"trailing slash goes", R"({"hosts":["http://db:9200/"]})", {"http://db:9200"}, 0, nullptr},
      {"conflicting protocol",
       R"({"protocol":"https","hosts":["http://db:9200/","b"]})",
       {"https://b"},
       0,
       "Protocol (https) and host (http://db:9200) values conflict, ignoring host"},
      {"path keeps, slashes go",
       R"({"hosts":["https://db/a/b///"]})",
       {"https://db/a/b"},
       0,
       nullptr},
      {"only slashes",
       R"({"hosts":["///","db"]})",
       {"https://db"},
       0,
       "Empty host provided, ignoring it"},
      {"scheme inside the text",
       R"({"hosts":["proxy/http://db"]})",
       {"https://proxy/http://db"},
       0,
       nullptr},
      {"capital protocol",
       R"({"protocol":"HTTPS","hosts":["db"]})",
       {},
       StatusCode::InvalidProtocol,
       "Invalid protocol (HTTPS), accepted values: http, https"},
      {"bad protocol keeps schemed hosts out too",
       R"({"protocol":"ftp","hosts":["https://db"]})",
       {},
       StatusCode::InvalidProtocol,
       "values conflict"},
      {"every host dropped", R"({"hosts":["/"]})", {}, StatusCode::NoValidHostsProvided, nullptr},
      {"no hosts", R"({})", {}, StatusCode::NoValidHostsProvided, nullptr},
      {"list ends at a non-scalar", R"({"hosts":["a",{"x":1},"b"]})", {"https://a"}, 0, nullptr},
      {"number as host", R"({"hosts":[9200]})", {"https://9200"}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({LogError, LogWarning});
    TrovexOutcome out = ReadTrovex(c.trovex);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.output.trovex.hosts, c.hosts);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
  }
}

TEST(PolicyCommsTest, TrovexHostsStopAtFiveThousand) {
  std::string hosts;
  for (int i = 0; i < 5002; ++i) hosts += (i ? ",\"h" : "\"h") + std::to_string(i) + "\"";
  TrovexOutcome out = ReadTrovex("{\"hosts\":[" + hosts + "]}");
  ASSERT_EQ(out.output.trovex.hosts.size(), 5000u);
  EXPECT_EQ(out.output.trovex.hosts.back(), "https://h4999");
}

TEST(PolicyCommsTest, TrovexBulkSizeScaling) {
  struct Case {
    const char* name;
    std::string trovex;
    std::string linux;
    uint64_t bulk;
  };
  auto factor = [](const char* value) {
    return std::string(
               R"(,"inputs":[{"policy":{"linux":{"advanced":{"trovex":{"bulk_max_size_scale_factor":)") +
           value + "}}}}}]";
  };
  const Case cases[] = {
      {"1000", R"({"hosts":["h"],"bulk_max_size":1000})", "", 300},
      {"1600", R"({"hosts":["h"],"bulk_max_size":1600})", "", 400},
      {"1200 stays a multiple", R"({"hosts":["h"],"bulk_max_size":1200})", "", 300},
      {"0", R"({"hosts":["h"],"bulk_max_size":0})", "", 1},
      {"3", R"({"hosts":["h"],"bulk_max_size":3})", "", 1},
      {"absent", R"({"hosts":["h"]})", "", 1600},
      {"absent with factor 2", R"({"hosts":["h"]})", factor("2"), 1600},
      {"factor 0", R"({"hosts":["h"],"bulk_max_size":1000})", factor("0"), 1000},
      {"factor 3", R"({"hosts":["h"],"bulk_max_size":1000})", factor("3"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadTrovex(c.trovex, c.linux).output.trovex.bulkMaxSize, c.bulk);
  }
}

TEST(PolicyCommsTest, TrovexSettingsAndOverrides) {
  TrovexOutcome defaults = ReadTrovex(R"({"hosts":["h"]})");
  EXPECT_EQ(defaults.status, 0);
  EXPECT_EQ(defaults.output.trovex.delaySeconds, 30u);
  EXPECT_EQ(defaults.output.trovex.timeoutSeconds, 60u);
  EXPECT_EQ(defaults.output.maxTrovexResponseSize, 524288000u);
  EXPECT_FALSE(defaults.output.trovex.serverless);
  EXPECT_FALSE(defaults.output.trovexTls.enabled);
  EXPECT_TRUE(defaults.output.trovexTls.verifyPeer && defaults.output.trovexTls.verifyHostname);

  TrovexOutcome set = ReadTrovex(
      R"({"hosts":["h"],"username":"u","password":"p","api_key":"k","timeout":5,
          "ssl":{"verification_mode":"full"},"proxy_url":"proxy.example:3128"})",
      R"(,"global":{"linux":{"limits":{"max_trovex_response_size":1024}}},
         "inputs":[{"policy":{"meta":{"serverless":true},"linux":{"advanced":{"trovex":{
           "delay":2,"tls":{"verify_peer":false,"ca_cert":""}}}}}}])");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.output.trovex.username, "u");
  EXPECT_EQ(set.output.trovex.password, "p");
  EXPECT_EQ(set.output.trovex.apiKey, "k");
  EXPECT_EQ(set.output.trovex.timeoutSeconds, 5u);
  EXPECT_EQ(set.output.trovex.delaySeconds, 2u);
  EXPECT_TRUE(set.output.trovex.serverless);
  EXPECT_EQ(set.output.maxTrovexResponseSize, 1024u);
  EXPECT_TRUE(set.output.trovexTls.enabled);
  EXPECT_FALSE(set.output.trovexTls.verifyPeer) << "the advanced override wins over full";
  EXPECT_TRUE(set.output.trovexTls.verifyHostname);
  EXPECT_TRUE(set.output.trovexTls.certificateAuthorities.empty()) << "an empty CA changes nothing";
  const ProxySlot proxy = ProxySettings::Instance().GetSlot("output");
  EXPECT_EQ(proxy.url, "http://proxy.example:3128");
  EXPECT_TRUE(proxy.valid);

  TrovexOutcome disabled = ReadTrovex(R"({"hosts":["h"],"proxy_disable":true,"proxy_url":"p:1"})");
  EXPECT_TRUE(ProxySettings::Instance().GetSlot("output").disabled);
  EXPECT_TRUE(ProxySettings::Instance().GetSlot("output").url.empty());
}

TEST(PolicyCommsTest, TrovexCaOverrideTakesPemTextOrAPath) {
  const Issued policyCa = TestPki::MakeCa("ssl CA");
  const Issued overrideCa = TestPki::MakeCa("override CA");
  ScratchDir dir;
  const std::string path = dir.Put("override.pem", overrideCa.certPem);
  std::string escaped;
  for (char c : policyCa.certPem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  for (const std::string& given : {path, overrideCa.certPem}) {
    SCOPED_TRACE(given == path ? "path" : "text");
    std::string override;
    for (char c : given) override += c == '\n' ? std::string("\\n") : std::string(1, c);
    TrovexOutcome out =
        ReadTrovex(R"({"hosts":["h"],"ssl":{"certificate_authorities":[")" + escaped + R"("]}})",
                   R"(,"inputs":[{"policy":{"linux":{"advanced":{"trovex":{"tls":{"ca_cert":")" +
                       override + R"("}}}}}}])");
    EXPECT_EQ(out.status, 0);
    const std::string& authorities = out.output.trovexTls.certificateAuthorities;
    const size_t blocks = [&] {
      size_t n = 0;
      for (size_t at = authorities.find("BEGIN CERTIFICATE"); at != std::string::npos;
           at = authorities.find("BEGIN CERTIFICATE", at + 1))
        ++n;
      return n;
    }();
    EXPECT_EQ(blocks, 2u) << "the policy's CA, then the override";
    EXPECT_EQ(out.output.trovexTls.caBundle, authorities);
  }
}

TEST(PolicyCommsTest, TrovexLastFailureWins) {
  struct Case {
    const char* name;
    std::string trovex;
    std::string rest;
    StatusCode status;
  };
  const std::string badCa =
      R"(,"inputs":[{"policy":{"linux":{"advanced":{"trovex":{"tls":{"ca_cert":"not a pem"}}}}}}])";
  const Case cases[] = {
      {"tls alone", R"({"hosts":["h"],"ssl":{"verification_mode":"strict"}})", "",
       StatusCode::InvalidTLSValidationMode},
      {"no hosts after tls", R"({"ssl":{"verification_mode":"strict"}})", "",
       StatusCode::NoValidHostsProvided},
      {"protocol keeps -306 over no hosts", R"({"protocol":"ftp"})", "",
       StatusCode::InvalidProtocol},
      {"ca override after protocol", R"({"protocol":"ftp"})", badCa, StatusCode::InvalidPem},
      {"ca override", R"({"hosts":["h"]})", badCa, StatusCode::InvalidPem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({LogError});
    TrovexOutcome out = ReadTrovex(c.trovex, c.rest);
    EXPECT_EQ(out.status, c.status);
    if (c.rest == badCa) {
      EXPECT_EQ(log.Count("Failed to append advanced CA override"), 1u);
    }
  }
}

// The captured lines without the place each was logged from, and those from the dump's first
// line on (none when it is missing).
std::vector<std::string> DumpFrom(const LogCapture& log, const std::string& header,
                                  std::vector<std::string>& lines) {
  for (const std::string& line : log.Lines()) lines.push_back(line.substr(line.find(' ') + 1));
  size_t first = 0;
  while (first < lines.size() && lines[first] != header) ++first;
  return std::vector<std::string>(lines.begin() + static_cast<long>(first), lines.end());
}

TEST(PolicyCommsTest, InfoDumpShowsTheConfigurationWithoutSecrets) {
  LogCapture log({LogInfo, LogError});
  Outcome out = ReadComms(
      R"({"output":{"trovex":{"hosts":["db:9200","http://b/"],"username":"writer",
           "password":"pw-secret","api_key":"key-secret","bulk_max_size":1000,
           "ssl":{"verification_mode":"certificate","supported_protocols":["TLSv1.3"]}}},
          "queue":{"mem":{"events":2000,"flush":{"timeout":"2s"}}},
          "inputs":[{"data_stream":{"namespace":"ns"},"policy":{"linux":{"advanced":{"trovex":{
            "delay":1}}}}}]})");
  std::vector<std::string> lines;
  const std::vector<std::string> dump = DumpFrom(log, "Read Trovex config:", lines);
  const std::vector<std::string> expected = {
      "Read Trovex config:",
      "    Host[0] : https://db:9200",
      "    Host[1] : http://b",
      "    Username                 : writer",
      "    Send Delay               : 1",
      "    Bulk Max Size            : 300",
      "    TLS:",
      "        Verify TLS Peer          : yes",
      "        Verify TLS Peer Hostname : no",
      "        CA SHA256                : ",
      "        Supported protocols      : TLSv1.3",
      "    Queue:",
      "        size : 2000",
      "        flush:",
      "            min_events : 1600",
      "            timeout    : 2000 ms",
      "    Alerts Index             : logs-endpoint.alerts-ns",
      "    Action Response Index    : .logs-endpoint.action.responses-ns",
      "    Diagnostic Index         : .logs-endpoint.diagnostic.collection-ns",
      "    File Events Index        : logs-endpoint.events.file-ns",
      "    Network Events Index     : logs-endpoint.events.network-ns",
      "    Process Events Index     : logs-endpoint.events.process-ns",
      "    Metadata Index           : metrics-endpoint.metadata-ns",
      "    Policy Index             : metrics-endpoint.policy-ns",
      "    Metrics Index            : metrics-endpoint.metrics-ns",
      "    Heartbeat Index          : .logs-endpoint.heartbeat-ns",
      "    Diagnostic Alert Rate    : [ 70 per-code, 10 per-rule, 100 total ] / 3600 seconds",
  };
  EXPECT_EQ(dump, expected);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("key-secret"), std::string::npos) << line;
  }

  LogCapture none({LogError});
  ReadComms("{}");
  EXPECT_EQ(none.Count("No valid comms client configured"), 1u);
  EXPECT_EQ(none.Count("Unknown output type"), 0u);
}

TEST(PolicyCommsTest, AnUnknownOutputTypeIsNamed) {
  LogCapture log({LogError});
  ReadComms(R"({"output":{"elasticsearch":{"hosts":["h:9200"]}}})");
  EXPECT_EQ(log.Count("Unknown output type 'elasticsearch'"), 1u);
  EXPECT_EQ(log.Count("No valid comms client configured"), 1u);
}

TEST(PolicyCommsTest, InfoDumpOfKafkaNamesTheSettingsWithoutSecrets) {
  LogCapture log({LogInfo});
  ReadComms(R"({"output":{"kafka":{"hosts":["k1:9092","k2:9092"],"topic":"logs-%{[event.kind]}",
      "ssl":{},"sasl":{"mechanism":"scram-sha-512"},"username":"u","password":"pw-secret",
      "compression":"lz4","compression_level":2,"partition":{"hash":{"hash":"host.name,agent.id"}},
      "headers":[{"key":"team","value":"header-secret"}]}}})");
  std::vector<std::string> lines;
  const std::vector<std::string> dump = DumpFrom(log, "Read Kafka output config:", lines);
  const std::vector<std::string> expected = {
      "Read Kafka output config:",
      "        hosts:",
      "          - k1:9092",
      "          - k2:9092",
      "        auth_type:         user_pass",
      "        compression:       lz4",
      "        compression level: 2",
      "        partitioner:",
      "            type: hash",
      "            fields:",
      "              - host.name",
      "              - agent.id",
      "        default topic:     logs-%{[event.kind]}",
      "        headers:",
      "          - key:   team",
      "            value: ********",
      "    Queue:",
      "        size : 3200",
      "        flush:",
      "            min_events : 1600",
      "            timeout    : 10000 ms",
  };
  EXPECT_EQ(dump, expected);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("header-secret"), std::string::npos) << line;
  }
}

TEST(PolicyCommsTest, CopiesAreIndependent) {
  Outcome out = ReadComms(R"({"output":{"trovex":{"hosts":["h"],"ssl":{}}}})");
  std::shared_ptr<PolicySection> copy = out.comms.Copy();
  out.comms.output.trovex.hosts.push_back("https://other");
  out.comms.output.trovexTls.caSha256 = "changed";
  const auto& copied = dynamic_cast<const PolicyComms&>(*copy);
  EXPECT_EQ(copied.output.trovex.hosts, std::vector<std::string>{"https://h"});
  EXPECT_TRUE(copied.output.trovexTls.enabled);
  EXPECT_TRUE(copied.output.trovexTls.caSha256.empty());
  EXPECT_EQ(copied.Name(), "comms");
}

}  // namespace
