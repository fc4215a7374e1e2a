#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "KDSUtilities.h"
#include "StringLib.h"
#include "Value.h"

namespace {

// Pins the process time zone while it lives, for the texts read as local time.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(KdsTimestampTest, FormatTable) {
  struct Case {
    int64_t seconds;
    uint64_t nanoseconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.0Z"},
      {0, 100000000, "1970-01-01T00:00:00.1Z"},
      {0, 120000000, "1970-01-01T00:00:00.12Z"},
      {0, 5, "1970-01-01T00:00:00.000000005Z"},
      {0, 999999999, "1970-01-01T00:00:00.999999999Z"},
      {0, 10, "1970-01-01T00:00:00.00000001Z"},
      {1709208000, 500000000, "2024-02-29T12:00:00.5Z"},
      {951782400, 0, "2000-02-29T00:00:00.0Z"},
      {951868800, 0, "2000-03-01T00:00:00.0Z"},
      {4107542400, 0, "2100-03-01T00:00:00.0Z"},
      {1704164645, 123456789, "2024-01-02T03:04:05.123456789Z"},
      {253402300799, 0, "9999-12-31T23:59:59.0Z"},
      {-1, 0, "1969-12-31T23:59:59.0Z"},
      {-86400 * 365, 0, "1969-01-01T00:00:00.0Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KDSUtilities::FormatTimestamp(c.seconds, c.nanoseconds), c.text);
  }
}

// The text must be the one gmtime_r and the "%u-%02u-%02uT%02u:%02u:%02u.%09llu" layout give,
// trimmed of trailing zeros.
TEST(KdsTimestampTest, FormatAgreesWithTheCLibrary) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int64_t> seconds(-2208988800, 32503680000);  // 1900 to 3000
  std::uniform_int_distribution<uint64_t> nanoseconds(0, 999999999);
  for (int i = 0; i < 20000; ++i) {
    const int64_t s = seconds(random);
    const uint64_t ns = i % 3 == 0 ? 0 : nanoseconds(random);
    const time_t t = static_cast<time_t>(s);
    std::tm broken{};
    ASSERT_NE(gmtime_r(&t, &broken), nullptr);
    std::string expected = StringLib::FormatToString(
        "%04u-%02u-%02uT%02u:%02u:%02u.%09llu", broken.tm_year + 1900, broken.tm_mon + 1,
        broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec,
        static_cast<unsigned long long>(ns));
    while (expected.back() == '0') expected.pop_back();
    expected += expected.back() == '.' ? "0Z" : "Z";
    ASSERT_EQ(KDSUtilities::FormatTimestamp(s, ns), expected) << s << " " << ns;
    // And it reads back to the same time.
    int64_t backSeconds = 0;
    uint64_t backNs = 0;
    ASSERT_EQ(KDSUtilities::ParseTimestamp(expected, backSeconds, backNs), 0) << expected;
    ASSERT_EQ(backSeconds, s);
    ASSERT_EQ(backNs, ns);
  }
}

TEST(KdsTimestampTest, ParseTable) {
  TimeZone zone("EST5");  // local time is UTC - 5 h, no daylight saving
  struct Case {
    const char* text;
    int32_t status;
    int64_t seconds;
    uint64_t nanoseconds;
  };
  const Case cases[] = {
      // With a fraction and "Z".
      {"2024-02-29T12:00:00.5Z", 0, 1709208000, 500000000},
      {"1970-01-01T00:00:00.0Z", 0, 0, 0},
      {"2024-01-02T03:04:05.123456789Z", 0, 1704164645, 123456789},
      {"2024-01-02T03:04:05.1234567891Z", 0, 1704164645, 123456789},  // cut, not rounded
      {"2024-01-02T03:04:05.9999999999Z", 0, 1704164645, 999999999},
      {"2024-01-02T03:04:05.000000005Z", 0, 1704164645, 5},
      {"2024-01-02T03:04:05.Z", 0, 1704164645, 0},
      // Without a fraction: a whole second.
      {"2024-01-02T03:04:05Z", 0, 1704164645, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      // Without "Z": local time.
      {"2024-01-02T03:04:05.25", 0, 1704164645 + 5 * 3600, 250000000},
      {"2024-01-02T03:04:05", 0, 1704164645 + 5 * 3600, 0},
      // Zone offsets are refused rather than read as another time.
      {"2024-01-02T03:04:05+02:00", StatusCode::InvalidInput, 0, 0},
      {"2024-01-02T03:04:05-0500", StatusCode::InvalidInput, 0, 0},
      {"2024-01-02T03:04:05Z+02:00", StatusCode::InvalidInput, 0, 0},
      {"2024-01-02T03:04:05.5+02:00", StatusCode::InvalidInput, 1704164645 + 5 * 3600, 0},
      {"2024-01-02T03:04:05.12a", StatusCode::InvalidInput, 1704164645 + 5 * 3600, 0},
      {"2024-01-02T03:04:05.1 Z", StatusCode::InvalidInput, 1704164645, 0},
      // Not a date and time.
      {"2024-01-02 03:04:05.1Z", StatusCode::NotImplemented, 0, 0},
      {"yesterday.5Z", StatusCode::NotImplemented, 0, 0},
      {"2024-13-02T03:04:05.1Z", StatusCode::NotImplemented, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t seconds = 77;
    uint64_t nanoseconds = 77;
    EXPECT_EQ(KDSUtilities::ParseTimestamp(c.text, seconds, nanoseconds), c.status);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(nanoseconds, c.nanoseconds);
  }
  int64_t seconds = 77;
  uint64_t nanoseconds = 77;
  EXPECT_EQ(KDSUtilities::ParseTimestamp("", seconds, nanoseconds), StatusCode::InvalidParameter);
  EXPECT_EQ(seconds, 77);
  EXPECT_EQ(nanoseconds, 77u);
}

TEST(KdsTimestampTest, TicksBothWays) {
  struct Case {
    uint64_t ticks;
    const char* text;
  };
  const Case cases[] = {
      {116444736000000000ull, "1970-01-01T00:00:00.0Z"},
      {0, "1970-01-01T00:00:00.0Z"},
      {116444735999999999ull, "1970-01-01T00:00:00.0Z"},
      {116444736000000001ull, "1970-01-01T00:00:00.0000001Z"},
      {116444736000000000ull + 17041584000000000ull + 1234567, "2024-01-02T01:20:00.1234567Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "stale";
    EXPECT_EQ(KDSUtilities::FormatTimestampFileTime(out, c.ticks), c.text);
    EXPECT_EQ(out, c.text);
  }

  int64_t ticks = 5;
  EXPECT_EQ(KDSUtilities::ParseTimestampFileTime("1970-01-01T00:00:00.0Z", ticks), 0);
  EXPECT_EQ(ticks, 116444736000000000);
  EXPECT_EQ(KDSUtilities::ParseTimestampFileTime("1970-01-01T00:00:00.00000019Z", ticks), 0);
  EXPECT_EQ(ticks, 116444736000000001);  // whole ticks only
  ticks = 5;
  EXPECT_NE(KDSUtilities::ParseTimestampFileTime("1970-01-01T00:00:00.x", ticks), 0);
  EXPECT_EQ(ticks, 5);
  // The last digit of a tick count survives the way out and back.
  const uint64_t odd = 133500000000000007ull;
  std::string text;
  KDSUtilities::FormatTimestampFileTime(text, odd);
  EXPECT_EQ(KDSUtilities::ParseTimestampFileTime(text, ticks), 0);
  EXPECT_EQ(static_cast<uint64_t>(ticks), odd);
}

TEST(KdsTimestampTest, SecondsOnlyReadingKeepsWholeSecondsOfABadFraction) {
  int64_t seconds = 9;
  KDSUtilities::ParseTimestampSeconds("2024-01-02T03:04:05.12aZ", seconds);
  EXPECT_EQ(seconds, 1704164645);
  seconds = 9;
  KDSUtilities::ParseTimestampSeconds("2024-01-02 03:04:05.1Z", seconds);
  EXPECT_EQ(seconds, 9);
  KDSUtilities::ParseTimestampSeconds("", seconds);
  EXPECT_EQ(seconds, 9);
}

TEST(KdsTimestampTest, TimeGmTable) {
  struct Case {
    int year, month, day, hour, minute, second;
    int64_t seconds;
  };
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951868800},   // 2000 is a leap year
      {2100, 3, 1, 0, 0, 0, 4107542400},  // 2100 is not
      {2024, 2, 29, 12, 0, 0, 1709208000},
      {2023, 12, 31, 23, 59, 59, 1704067199},
      {1969, 12, 31, 23, 59, 59, -1},
      {1900, 3, 1, 0, 0, 0, -2203891200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    std::tm broken{};
    broken.tm_year = c.year - 1900;
    broken.tm_mon = c.month - 1;
    broken.tm_mday = c.day;
    broken.tm_hour = c.hour;
    broken.tm_min = c.minute;
    broken.tm_sec = c.second;
    EXPECT_EQ(KDSUtilities::TimeGm(broken), c.seconds);
    const time_t viaLibrary = timegm(&broken);
    EXPECT_EQ(KDSUtilities::TimeGm(broken), static_cast<int64_t>(viaLibrary));
  }
}

TEST(KdsTimestampTest, TimeFieldsOfDocuments) {
  Value::Map document;
  document.SetU64("@timestamp", 1);
  EXPECT_EQ(Timestamp::SetTimestamp(document, 1709208000, 500000000), 0);
  std::string text;
  EXPECT_EQ(document.GetString("@timestamp", text), 0);
  EXPECT_EQ(text, "2024-02-29T12:00:00.5Z");
  Timestamp::SetTimeField(document, 0, 0, "event.created");
  EXPECT_EQ(document.GetString("event.created", text), 0);
  EXPECT_EQ(text, "1970-01-01T00:00:00.0Z");
  EXPECT_EQ(document.Size(), 2u);
}

}  // namespace
