#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

#include "ServiceConfig.h"
#include "norvane-agent-client.pb.h"

namespace symbolizer::tvqconfig {
namespace {

proto::UnitExpectedConfig Unit(const std::string& type, const std::string& sourceJson) {
  proto::UnitExpectedConfig config;
  config.set_type(type);
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(sourceJson, config.mutable_source()).ok()) << sourceJson;
  return config;
}

std::shared_ptr<Service> Started(const std::vector<std::string>& args) {
  auto service = Service::NewService().value();
  agent::flags::FlagSet set("test");
  auto parsed = service->SourceConfigurations(set, args, {{"http.host", "frame-symbolizer.metrics.expvar_host"}});
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return service;
}

TEST(AgentUnitsTest, InputUnitMergesExceptProtectedPaths) {
  const std::string source =
      R"({"frame-symbolizer":{"verbose":true,"memory_limit":"300MiB","max_connections":7,"shutdown_timeout":"5s",)"
      R"("metrics":{"expvar_host":"agent:6791"}}})";
  struct Case {
    std::vector<std::string> args;
    std::string expvar;
  } cases[] = {
      {{"-http.host", "unix:///run/x.sock"}, "unix:///run/x.sock"},  // the command line's value survives
      {{}, ""},  // the tree's empty default is what the path holds, and it is kept too
  };
  for (const auto& c : cases) {
    auto service = Started(c.args);
    auto unit = Unit("frame-symbolizer", source);
    auto err = service->AcceptInputChanges(&unit);
    ASSERT_FALSE(err) << err.Message();
    SymbolizerInputConfig input;
    ASSERT_FALSE(service->InputTo(input));
    EXPECT_TRUE(input.Verbose);
    EXPECT_EQ(input.MemoryLimit, "300MiB");
    EXPECT_EQ(input.MaxConnections, 7);
    EXPECT_EQ(input.ShutdownTimeout, std::chrono::seconds(5));
    EXPECT_EQ(input.Metrics.ExpvarHost, c.expvar);
  }
  auto service = Started({});
  auto wrong = Unit("filestream", source);
  EXPECT_EQ(service->AcceptInputChanges(&wrong).Message(),
            "received wrong input: expected component frame-symbolizer, but got filestream");
  EXPECT_EQ(service->AcceptInputChanges(nullptr).Message(),
            "received wrong input: expected component frame-symbolizer, but got ");
}

TEST(AgentUnitsTest, OutputUnitMergesIntoTheOutputHalf) {
  auto service = Started({"-E", "output.trovex.hosts=db:9200", "-E", "output.trovex.username=bob"});
  auto unit = Unit("trovex", R"({"hosts":["https://agent-db:443"],"api_key":"k1"})");
  auto err = service->AcceptOutputChanges(&unit);
  ASSERT_FALSE(err) << err.Message();
  auto output = service->GetOutput().value();
  EXPECT_EQ(output.Hosts, std::vector<std::string>{"https://agent-db:443"});
  EXPECT_EQ(output.APIKey, "k1");
  EXPECT_EQ(output.Username, "bob");

  auto wrong = Unit("kafka", "{}");
  EXPECT_EQ(service->AcceptOutputChanges(&wrong).Message(), "unexpected output configuration, it is not of type trovex: kafka");
  EXPECT_EQ(service->GetOutput().value().APIKey, "k1") << "a refused unit changes nothing";
}

}  // namespace
}  // namespace symbolizer::tvqconfig
