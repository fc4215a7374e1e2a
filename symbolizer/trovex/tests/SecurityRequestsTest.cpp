#include <gtest/gtest.h>

#include <functional>

#include "RecordedClientTest.h"
#include "TvqSecurity.h"

// Security requests: independent optional parts, arguments in another order than the path,
// lists of one empty element and the caller's own escapes.
namespace trovex {
namespace {

using tvqapi::API;
using tvqapi::Response;

class SecurityRequestsTest : public testing::RecordedClientTest {};

TEST_F(SecurityRequestsTest, Shapes) {
  const std::vector<testing::PathShape> cases = {
      {"service accounts neither", [](const API& a) { return a.Security->GetServiceAccounts(); }, "/_security/service", "", {}},
      {"service accounts namespace",
       [](const API& a) { return a.Security->GetServiceAccounts(a.Security->GetServiceAccounts.WithNamespace("n")); },
       "/_security/service/n", "", {"namespace=n"}},
      {"service accounts service only",
       [](const API& a) { return a.Security->GetServiceAccounts(a.Security->GetServiceAccounts.WithService("s")); },
       "/_security/service/s", "", {"service=s"}},
      {"service accounts both",
       [](const API& a) {
         const auto& f = a.Security->GetServiceAccounts;
         return f(f.WithNamespace("n"), f.WithService("s"));
       },
       "/_security/service/n/s", "", {"namespace=n", "service=s"}},
      {"privileges name before application", [](const API& a) { return a.Security->DeletePrivileges("n", "app"); },
       "/_security/privilege/app/n", "", {"application=app", "name=n"}},
      {"privileges name alone", [](const API& a) { return a.Security->GetPrivileges(a.Security->GetPrivileges.WithName("n")); },
       "/_security/privilege/n", "", {"name=n"}},
      {"api key cache one empty id", [](const API& a) { return a.Security->ClearAPIKeyCache({""}); },
       "/_security/api_key//_clear_cache", "", {"ids="}},
      {"service tokens in path order", [](const API& a) { return a.Security->ClearCachedServiceTokens({"a", "b"}, "n", "s"); },
       "/_security/service/n/s/credential/token/a,b/_clear_cache", "", {"namespace=n", "service=s", "name=a,b"}},
      {"caller escape passes", [](const API& a) { return a.Security->DeleteUser("a%2Fb"); }, "/_security/user/a%2Fb", "",
       {"username=a%2Fb"}},
      {"raw slash stays in its segment", [](const API& a) { return a.Security->DeleteUser("a/b?c"); }, "/_security/user/a%2Fb%3Fc", "",
       {"username=a/b?c"}},
      {"trailing slash of put privileges", [](const API& a) { return a.Security->PutPrivileges(nullptr); }, "/_security/privilege/",
       "", {}},
  };
  ExpectShapes(cases);
}

}  // namespace
}  // namespace trovex
