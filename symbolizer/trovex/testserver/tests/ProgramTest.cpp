// The trovex-testserver program as the README runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace {

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string Post(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

long Status(const std::string& url, const std::string& authorization) {
  CURL* curl = curl_easy_init();
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

struct Started {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Started Start(std::vector<std::string> args) {
  args.insert(args.begin(), TROVEX_TESTSERVER_PATH);
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

int ExitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TestServerProgram, AliasFlagServesRequireAliasWrites) {
  auto started = Start({"--alias", "stack=stack-v1", "--alias", "queue=queue"});
  ASSERT_GT(started.pid, 0);
  char line[256] = {0};
  ASSERT_TRUE(std::fgets(line, sizeof line, started.out));
  std::string url(line);
  url.erase(url.find_last_not_of("\n") + 1);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  auto reply = nlohmann::json::parse(Post(url + "/_bulk?require_alias=true",
                                          "{\"index\":{\"_index\":\"stack\",\"_id\":\"1\"}}\n{\"a\":1}\n"
                                          "{\"index\":{\"_index\":\"other\",\"_id\":\"2\"}}\n{\"a\":2}\n"));
  EXPECT_EQ(reply["items"][0]["index"]["status"], 201) << reply.dump();
  EXPECT_EQ(reply["items"][0]["index"]["_index"], "stack-v1") << reply.dump();
  EXPECT_EQ(reply["items"][1]["index"]["error"]["type"], "index_not_found_exception") << reply.dump();
  kill(started.pid, SIGTERM);
  EXPECT_EQ(ExitStatus(started.pid), 0);
  std::fclose(started.out);

  for (const char* bad : {"noequals", "=index", "alias="}) {
    auto refused = Start({"--alias", bad});
    EXPECT_EQ(ExitStatus(refused.pid), 2) << bad;
    std::fclose(refused.out);
  }
}

// The key as typed after --api-key is the one a user configures: the service sends it encoded.
TEST(TestServerProgram, ApiKeyFlagTakesTheKeyAsTyped) {
  auto started = Start({"--api-key", "secret"});
  ASSERT_GT(started.pid, 0);
  char line[256] = {0};
  ASSERT_TRUE(std::fgets(line, sizeof line, started.out));
  std::string url(line);
  url.erase(url.find_last_not_of("\n") + 1);
  const struct {
    const char* authorization;
    long status;
  } cases[] = {{"ApiKey secret", 200}, {"ApiKey c2VjcmV0", 200}, {"ApiKey other", 401}, {"ApiKey b3RoZXI=", 401}};
  for (const auto& c : cases) EXPECT_EQ(Status(url + "/", c.authorization), c.status) << c.authorization;
  kill(started.pid, SIGTERM);
  EXPECT_EQ(ExitStatus(started.pid), 0);
  std::fclose(started.out);
}

}  // namespace
