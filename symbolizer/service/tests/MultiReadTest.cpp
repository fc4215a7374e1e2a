#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MultiRead.h"

namespace symbolizer {
namespace {

// A body given in pieces, failing after them when `failure` is set.
class Pieces final : public http::BodyReader {
 public:
  Pieces(std::string data, size_t piece, std::string failure = {})
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}
  trovex::Result<size_t> Read(char* buffer, size_t size) override {
    if (offset_ == data_.size() && !failure_.empty()) return trovex::Error::New(failure_);
    size_t n = std::min({size, piece_, data_.size() - offset_});
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_, offset_ = 0;
  std::string failure_;
};

std::string Drink(Pipe& pipe, size_t limit = std::string::npos, std::string* error = nullptr) {
  std::string all;
  char chunk[1000];
  while (all.size() < limit) {
    auto got = pipe.Read(chunk, std::min(sizeof chunk, limit - all.size()));
    if (!got.ok()) {
      if (error) *error = got.error().Message();
      break;
    }
    if (got.value() == 0) break;
    all.append(chunk, got.value());
  }
  return all;
}

std::string Big() {
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  return body;
}

std::optional<http::Response> Fail(int status, const std::string& code) {
  return http::Response{status, {}, code};
}

TEST(MultiReadTest, BothConsumersReadTheWholeBody) {
  const std::string body = Big();  // beyond the pipes' capacity
  Pieces in(body, 7000);
  std::string a, b;
  auto result = multiRead(
      in, [&](Pipe& p) { a = Drink(p); return std::optional<http::Response>(); },
      [&](Pipe& p) { b = Drink(p); return std::optional<http::Response>(); });
  EXPECT_FALSE(result);
  EXPECT_EQ(a, body);
  EXPECT_EQ(b, body);
}

TEST(MultiReadTest, AConsumerThatStopsEarlyDoesNotStarveTheOther) {
  const std::string body = Big();
  for (int stopper : {0, 1}) {
    SCOPED_TRACE(stopper);
    Pieces in(body, 65536);
    std::string whole;
    auto early = [&](Pipe& p) {
      Drink(p, 10);
      return Fail(400, stopper == 0 ? "first" : "second");
    };
    auto full = [&](Pipe& p) {
      whole = Drink(p);
      return std::optional<http::Response>();
    };
    auto result = stopper == 0 ? multiRead(in, early, full) : multiRead(in, full, early);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, stopper == 0 ? "first" : "second");
    EXPECT_EQ(whole.size(), body.size());
    EXPECT_EQ(whole, body);
  }
}

TEST(MultiReadTest, FailuresAreReportedCopyFirstThenInOrder) {
  {
    Pieces in("0123456789", 3, "connection reset");
    std::string seen[2];
    auto result = multiRead(
        in, [&](Pipe& p) { Drink(p, std::string::npos, &seen[0]); return Fail(500, "first"); },
        [&](Pipe& p) { Drink(p, std::string::npos, &seen[1]); return Fail(500, "second"); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(nlohmann::json::parse(result->body)["error"]["code"], "1007");
    EXPECT_EQ(seen[0], "connection reset");
    EXPECT_EQ(seen[1], "connection reset");
  }
  Pieces in("abc", 1);
  auto both = multiRead(in, [](Pipe& p) { Drink(p); return Fail(500, "first"); },
                        [](Pipe& p) { Drink(p); return Fail(400, "second"); });
  ASSERT_TRUE(both);
  EXPECT_EQ(both->body, "first");
  Pieces again("abc", 1);
  auto second = multiRead(again, [](Pipe& p) { Drink(p); return std::optional<http::Response>(); },
                          [](Pipe& p) { Drink(p); return Fail(400, "second"); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");
}

}  // namespace
}  // namespace symbolizer
