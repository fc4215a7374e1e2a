#include <gtest/gtest.h>

#include <cstdlib>

#include "HttpTransport.h"
#include "ServiceConfig.h"
#include "TestServer.h"

namespace symbolizer {
namespace {

// Sets an environment variable for the scope of a test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The test server stands in for an HTTP proxy: a proxied request reaches it with the database's
// absolute URL as its target.
TEST(ProxySettingsTest, ProxyUrlAndProxyDisableReachTheTransport) {
  auto proxy = trovex::testserver::Server::Start();
  auto environment = trovex::testserver::Server::Start();
  ScopedEnv http("http_proxy", environment->Url().c_str());
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  struct Case {
    const char* name;
    std::string proxyURL;
    bool disable;
    trovex::testserver::Server* reached;  // none: the request goes direct (and fails)
  } cases[] = {
      {"proxy_url, over the environment's", proxy->Url(), false, proxy.get()},
      {"neither: the environment's", "", false, environment.get()},
      {"proxy_disable: no proxy, not even the environment's", proxy->Url(), true, nullptr},
  };
  for (const auto& c : cases) {
    proxy->ClearRequests();
    environment->ClearRequests();
    tvqconfig::Output output;
    output.Hosts = {"http://db.invalid:9200"};
    output.ProxyURL = c.proxyURL;
    output.ProxyDisable = c.disable;
    auto config = tvqconfig::NewTvqClientConfig("frame-symbolizer", output);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    trovex::HttpRequest request;
    request.url = trovex::Url::Parse("http://db.invalid:9200/profiling-stackframes/_doc/1").value();
    request.header.Set("X-Norvane-Product-Origin", "observability");
    auto reply = config.value().Transport->RoundTrip(request);
    if (!c.reached) {
      EXPECT_TRUE(reply.error) << c.name;
      EXPECT_EQ(proxy->Requests().size() + environment->Requests().size(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(c.reached->Requests().size(), 1u) << c.name << ": " << reply.error.Message();
    auto seen = c.reached->Requests().front();
    EXPECT_NE(seen.rawPath.find("db.invalid:9200"), std::string::npos) << c.name << ": " << seen.rawPath;
    EXPECT_EQ(seen.Header("X-Norvane-Product-Origin"), "observability") << c.name;
  }
}

}  // namespace
}  // namespace symbolizer
