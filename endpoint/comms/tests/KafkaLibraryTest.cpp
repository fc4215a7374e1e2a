#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KafkaLayer.h"
#include "KafkaLibrary.h"
#include "support/KafkaMock.h"

namespace {

// This program links librdkafka for the mock cluster: the table must be that library's, or the
// mock's handles and the producers' would belong to two copies.
TEST(KafkaLibraryTest, ResolvesEveryFunctionInTheLibraryAlreadyLoaded) {
  const kafka::Library& library = kafka::KafkaLibrary();
  void* linked = dlopen("librdkafka.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(linked, nullptr) << dlerror();
  EXPECT_EQ(library.handle, linked);
#define NV_EXPECT_RESOLVED(name)                                      \
  EXPECT_NE(reinterpret_cast<void*>(library.name), nullptr) << #name; \
  EXPECT_EQ(reinterpret_cast<void*>(library.name), dlsym(linked, #name)) << #name;
  NV_KAFKA_FUNCTIONS(NV_EXPECT_RESOLVED)
#undef NV_EXPECT_RESOLVED
  dlclose(linked);
  EXPECT_EQ(kafka::KafkaLibraryIfAvailable(), &library);
  EXPECT_EQ(&kafka::KafkaLibrary(), &library);
  // An error's text names its code through the table.
  EXPECT_EQ(kafka::Error(RD_KAFKA_RESP_ERR__TIMED_OUT, "late").toString(), "_TIMED_OUT | late");
  EXPECT_EQ(kafka::Error(RD_KAFKA_RESP_ERR_NO_ERROR).toString(), "NO_ERROR");
}

TEST(KafkaLibraryTest, AMissingLibraryOrFunctionIsAClearError) {
  // The loader's own reason for each, asked of it here, must reach the message whole.
  auto openFailure = [](const char* name) {
    EXPECT_EQ(dlopen(name, RTLD_NOW | RTLD_LOCAL), nullptr);
    return std::string(dlerror());
  };
  auto symbolFailure = [](const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(dlsym(handle, "rd_kafka_conf_new"), nullptr);
    std::string reason = dlerror();
    dlclose(handle);
    return reason;
  };
  struct Case {
    const char* name;
    std::string expected;
    const char* reasonPart;
  } cases[] = {
      {"librdkafka-absent.so.1",
       "Cannot load librdkafka-absent.so.1: " + openFailure("librdkafka-absent.so.1"),
       "cannot open shared object file"},
      {"/dev/null", "Cannot load /dev/null: " + openFailure("/dev/null"), "file too short"},
      {"libc.so.6", "Cannot use libc.so.6: " + symbolFailure("libc.so.6"),
       "undefined symbol: rd_kafka_conf_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<kafka::KafkaException> caught;
    try {
      kafka::OpenKafkaLibrary(c.name);
    } catch (const kafka::KafkaException& e) {
      caught = e;
    }
    ASSERT_TRUE(caught.has_value());
    EXPECT_EQ(caught->error().value(), RD_KAFKA_RESP_ERR__FAIL);
    EXPECT_EQ(caught->error().message(), c.expected);
    EXPECT_NE(c.expected.find(c.reasonPart), std::string::npos);
    EXPECT_NE(std::string(caught->what()).find(c.expected), std::string::npos) << caught->what();
  }
}

TEST(KafkaLibraryMockTest, AProducerMadeThroughTheTableDeliversAndFlushes) {
  MockCluster cluster;
  cluster.CreateTopic("loaded", 2);
  kafka::Properties properties;
  properties.put("bootstrap.servers", cluster.Hosts()[0]);
  // Reports are served on the producer's thread.
  std::mutex guard;
  std::vector<std::pair<kafka::RecordMetadata, int>> reports;
  kafka::Producer producer(properties);
  ASSERT_NE(producer.handle(), nullptr);

  auto metadata = producer.fetchBrokerMetadata("loaded", 10000);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->partitions, (std::vector<int32_t>{0, 1}));

  kafka::ProducerRecord record;
  record.topic = "loaded";
  record.partition = 1;
  record.key = std::string_view("k");
  record.value = "v";
  record.id = 7;
  producer.send(record, [&](const kafka::RecordMetadata& m, const kafka::Error& e) {
    std::lock_guard<std::mutex> locked(guard);
    reports.emplace_back(m, e.value());
  });
  const kafka::Error flushed = producer.flush(10000);
  EXPECT_FALSE(flushed) << flushed.toString();
  {
    std::lock_guard<std::mutex> locked(guard);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].second, RD_KAFKA_RESP_ERR_NO_ERROR);
    EXPECT_EQ(reports[0].first.topic, "loaded");
    EXPECT_EQ(reports[0].first.partition, 1);
    EXPECT_EQ(reports[0].first.offset, 0);
    EXPECT_EQ(reports[0].first.recordId, std::optional<uint64_t>(7));
  }
  EXPECT_FALSE(producer.purge());

  auto messages = cluster.Read("loaded", 2, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].partition, 1);
  EXPECT_EQ(messages[0].key, std::optional<std::string>("k"));
  EXPECT_EQ(messages[0].value, "v");
}

}  // namespace
