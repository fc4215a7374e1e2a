#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Expvar.h"
#include "Monitoring.h"

namespace agent::monitoring {
namespace {

std::shared_ptr<Registry> Root(const std::string& name, std::vector<Option> options = {}) {
  Options opts;
  for (const auto& o : options) o(opts);
  return std::make_shared<Registry>(name, std::make_shared<const Options>(opts));
}

TEST(MonitoringRegistry, NamesAndLookups) {
  EXPECT_EQ(Root("a")->NewRegistry("b")->Name(), "a.b");
  EXPECT_EQ(Root("")->NewRegistry("b")->Name(), "b");

  // Published names are process-wide: each run of the test takes its own.
  static int run = 0;
  const std::string top = "run" + std::to_string(++run);
  auto root = Root("");
  auto xy = root->NewRegistry(top + ".x.y", {PublishExpvar()});
  EXPECT_EQ(xy->Name(), top + ".x.y");
  EXPECT_EQ(root->GetRegistry(top + ".x.y"), xy);
  auto counter = NewUint(xy, "c.d");
  counter->Inc();
  counter->Inc();
  counter->Dec();
  EXPECT_EQ(expvar::Get(top + ".x.y.c.d"), "1");
  auto level = xy->GetRegistry("c");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->Name(), "") << "levels made on the way carry no name";
  EXPECT_EQ(level->Get("d"), counter);
  EXPECT_EQ(root->Get(top + ".x.y.c.d"), counter);

  EXPECT_EQ(NewUint(xy, "c.d"), counter);
  EXPECT_EQ(counter->Get(), 1u) << "a second registration keeps the count";
  EXPECT_EQ(xy->GetRegistry("c.d"), nullptr) << "a counter is no registry";
  EXPECT_EQ(root->Get(top + ".nothing.d"), nullptr);
  EXPECT_EQ(root->Get(top + ".x.y.c.d.e"), nullptr);

  auto quiet = Root("quiet");
  NewUint(quiet, "n")->Inc();
  EXPECT_EQ(expvar::Get("quiet.n"), "") << "the package defaults publish nothing";

  EXPECT_EQ(String(Mode::Reported), "Reported");
  EXPECT_EQ(String(static_cast<Mode>(5)), "Mode(5)");
  EXPECT_EQ(GetNamespace("stats")->GetRegistry(), Default());
  auto ns = GetNamespace("state");
  ns->SetRegistry(root);
  EXPECT_EQ(GetNamespace("state")->GetRegistry(), root);
}

TEST(MonitoringRegistryDeathTest, ProgrammingErrorsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto root = Root("");
        root->NewRegistry("r");
        NewUint(root, "r");
      },
      "variable name r was first registered as a \\*monitoring.Registry, tried to register as Uint");
  EXPECT_DEATH(
      {
        auto root = Root("");
        NewUint(root, "n");
        NewUint(root, "n", {PublishExpvar()});
      },
      "the variable n cannot be re-registered with options");
  EXPECT_DEATH(
      {
        NewUint(nullptr, "twice.in.default");
        NewUint(nullptr, "twice.in.default");
      },
      "name default already used");
  EXPECT_DEATH(
      {
        auto root = Root("");
        NewUint(root, "leaf");
        root->NewRegistry("leaf.below");
      },
      "name leaf already used");
  EXPECT_DEATH(
      {
        auto a = Root("same", {PublishExpvar()});
        auto b = Root("same", {PublishExpvar()});
        NewUint(a, "n");
        NewUint(b, "n");
      },
      "Reuse of exported var name: same.n");
}

TEST(Expvar, CommandLineMasksSecretSettings) {
  const std::vector<std::string> args = {
      "frame-symbolizer", "-E", "output.trovex.api_key=abc", "-E=output.trovex.hosts=[h]",
      "-E", "frame-symbolizer.ssl.key_passphrase=pw", "-E=output.trovex.password=p=q", "-c", "x.yml"};
  const std::vector<std::string> want = {
      "frame-symbolizer", "-E", "output.trovex.api_key=xxxxx", "-E=output.trovex.hosts=[h]",
      "-E", "frame-symbolizer.ssl.key_passphrase=xxxxx", "-E=output.trovex.password=xxxxx", "-c", "x.yml"};
  EXPECT_EQ(expvar::MaskedCommandLine(args), want);
  expvar::SetCommandLine(args);
  auto all = nlohmann::json::parse(expvar::All());
  EXPECT_EQ(all["cmdline"], nlohmann::json(want));
  EXPECT_TRUE(all["memstats"].contains("HeapAlloc"));
}

}  // namespace
}  // namespace agent::monitoring
