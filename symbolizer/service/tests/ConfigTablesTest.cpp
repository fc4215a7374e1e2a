#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "BulkIndexer.h"
#include "Log.h"
#include "MemoryLimit.h"
#include "ServiceConfig.h"

namespace symbolizer {
namespace {

using namespace std::chrono_literals;

TEST(ServiceConfigTables, MakeURL) {
  struct Case {
    std::string protocol, host;
    int port;
    std::string want;
  } cases[] = {
      {"", "db1", 9200, "http://db1:9200"},
      {"", "x.cloud.norvane.io", 443, "https://x.cloud.norvane.io"},
      {"https", "x.cloud.norvane.io", 443, "https://x.cloud.norvane.io:443"},
      {"", "db1:9201", 9200, "http://db1:9201"},
      {"", "https://db1", 9200, "https://db1:9200"},
      {"", "[::1]:9201", 9200, "http://[::1]:9201"},
  };
  for (const auto& c : cases) {
    auto got = tvqconfig::MakeURL(c.protocol, "", c.host, c.port);
    ASSERT_TRUE(got.ok()) << c.host;
    EXPECT_EQ(got.value(), c.want) << c.host;
  }
  tvqconfig::Output output;
  output.Hosts = {"db1", "x.cloud.norvane.io"};
  auto all = tvqconfig::addresses(output);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), (std::vector<std::string>{"http://db1:9200", "https://x.cloud.norvane.io"}));
}

TEST(ServiceConfigTables, APIKeyRetriesAndProxy) {
  EXPECT_EQ(tvqconfig::EncodeTvqAPIKey("aWQ6a2V5"), "aWQ6a2V5");
  EXPECT_EQ(tvqconfig::EncodeTvqAPIKey("id:key"), "aWQ6a2V5");
  std::chrono::nanoseconds want[] = {500ms, 1s, 2s, 4s, 8s, 10s};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(tvqconfig::RetryBackoff(n), want[n - 1]) << n;

  tvqconfig::Output output;
  output.ProxyURL = "proxy:3128";
  auto proxy = tvqconfig::httpProxyURL(output);
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(*proxy.value(), "http://proxy:3128");
  output.ProxyDisable = true;
  EXPECT_FALSE(tvqconfig::httpProxyURL(output).value().has_value());
}

TEST(MemoryLimitTables, SizeTexts) {
  struct Case {
    std::string text;
    uint64_t want;
    std::string error;
  } cases[] = {
      {"512MiB", 536870912, ""}, {"1.5 GB", 1500000000, ""}, {"1,000k", 1000000, ""},
      {"10 parsecs", 0, "unhandled size name: parsecs"}, {"20EiB", 0, "too large: 20EiB"},
  };
  for (const auto& c : cases) {
    uint64_t got = 0;
    auto err = memorylimit::ParseSize(c.text, got);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  EXPECT_EQ(memorylimit::FormatSize(209715200), "210 MB");
  EXPECT_EQ(memorylimit::FormatSize(1073741824), "1.1 GB");
  EXPECT_EQ(memorylimit::FormatSize(7), "7 B");
}

TEST(MemoryLimitTables, RuleOverCgroupFiles) {
  auto root = std::filesystem::temp_directory_path() / ("cg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "memory");
  memorylimit::SetCgroupRoot(root.string());
  memorylimit::SetPhysicalMemoryForTests(4294967296);
  auto applied = [] {
    uint64_t out = 0;
    (void)memorylimit::SetPreferredMemoryLimit(0, 209715200, 1073741824, 0.1, out);
    return out;
  };
  std::ofstream(root / "memory" / "memory.limit_in_bytes") << "9223372036854771712\n";
  EXPECT_EQ(applied(), 1073741824u);
  std::filesystem::remove(root / "memory" / "memory.limit_in_bytes");
  std::ofstream(root / "memory.max") << "max\n";
  EXPECT_EQ(applied(), 429496729u);
  std::ofstream(root / "memory.max") << "1000000000\n";
  EXPECT_EQ(applied(), 209715200u);
  std::filesystem::remove(root / "memory.max");
  uint64_t out = 0;
  auto err = memorylimit::SetPreferredMemoryLimit(0, 209715200, 1073741824, 0.1, out);
  EXPECT_TRUE(err);
  EXPECT_EQ(out, 429496729u);
  uint64_t fixed = 0;
  EXPECT_FALSE(memorylimit::SetPreferredMemoryLimit(5000, 209715200, 1073741824, 0.1, fixed));
  EXPECT_EQ(fixed, 5000u);
  std::filesystem::remove_all(root);
  memorylimit::SetCgroupRoot("/sys/fs/cgroup");
  memorylimit::SetPhysicalMemoryForTests(0);
}

TEST(BulkIndexerTables, ActionLinesAndMetricNames) {
  trovex::tvqutil::BulkIndexerItem item;
  item.Action = "create";
  item.Index = "profiling-stackframes";
  item.DocumentID = "AbC";
  item.Document = "{}\n";
  EXPECT_EQ(trovex::tvqutil::marshallItem(item).value(),
            "{\"create\":{\"_id\":\"AbC\",\"_index\":\"profiling-stackframes\"}}\n{}\n");
  item.Action = "update";
  item.Version = 3;
  item.RetryOnConflict = 2;
  item.RequireAlias = true;
  item.DocumentID = "a\"b";
  EXPECT_EQ(trovex::tvqutil::marshallItem(item).value(),
            "{\"update\":{\"_id\":\"a\\\"b\",\"version\":3,\"_index\":\"profiling-stackframes\",\"retry_on_conflict\":2,"
            "\"require_alias\":true}}\n{}\n");

  trovex::tvqutil::BulkIndexerResponseItem r;
  r.Index = ".ds-profiling-stackframes-2024.01.01-000001";
  r.Action = "create";
  EXPECT_EQ(trovex::tvqutil::BulkItemMetricName(r), "ds-profiling-stackframes.create");
  r.Error.Type = "version_conflict_engine_exception";
  EXPECT_EQ(trovex::tvqutil::BulkItemMetricName(r), "ds-profiling-stackframes.create.error.version_conflict_engine_exception");
  EXPECT_EQ(trovex::tvqutil::ShortIndexName("profiling-sq-leafframes"), "profiling-sq-leafframes");
  EXPECT_EQ(trovex::tvqutil::ShortIndexName("idx-v2"), "idx");
  EXPECT_EQ(trovex::tvqutil::ShortIndexName(""), "");
}

TEST(ServiceLog, TextAndJSONRecords) {
  auto t = std::chrono::system_clock::time_point{};
  std::string text = log::FormatText(log::Level::Info, {{"msg", "x"}}, "Service listening on 127.0.0.1:80", t);
  EXPECT_NE(text.find(" level=info msg=\"Service listening on 127.0.0.1:80\" fields.msg=x\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("time=\"")) << text;
  EXPECT_EQ(log::FormatJSON(log::Level::Info, {{"message", "<a>"}}, "hi", "frame-symbolizer"),
            "{\"fields.message\":\"\\u003ca\\u003e\",\"log.level\":\"info\",\"message\":\"hi\",\"service.name\":"
            "\"frame-symbolizer\"}\n");
  std::vector<std::string> seen;
  log::SetSink([&](std::string_view r) { seen.emplace_back(r); });
  log::Debugf("hidden");
  log::Infof("shown");
  log::SetSink(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("msg=shown"), std::string::npos);
}

}  // namespace
}  // namespace symbolizer
