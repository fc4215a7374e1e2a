#include <time.h>

#include <cstring>

#include "KDSUtilities.h"
#include "Log.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

char* PutDigits(char* out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace KDSUtilities {

// The broken-down time is computed here rather than by gmtime_r, which takes the C library's
// time-zone lock on every call; the text is the same.
std::string FormatTimestamp(int64_t seconds, uint64_t nanoseconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    days -= 1;
  }
  const Civil date = CivilFromDays(days);
  // Years gmtime_r cannot express as a four-digit-or-more positive year.
  if (date.year < 0 || date.year > 2147483647) {
    SystemStatus::Set(EOVERFLOW);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return std::string();
  }
  char text[64];
  char* p = text;
  uint64_t year = static_cast<uint64_t>(date.year);
  int yearDigits = 4;
  for (uint64_t limit = 10000; year >= limit && yearDigits < 10; limit *= 10) ++yearDigits;
  p = PutDigits(p, year, yearDigits);
  *p++ = '-';
  p = PutDigits(p, date.month, 2);
  *p++ = '-';
  p = PutDigits(p, date.day, 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<uint64_t>(secondOfDay / 3600), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<uint64_t>(secondOfDay % 60), 2);
  *p++ = '.';
  // As "%09llu": a count past nine digits keeps all of them.
  int fractionDigits = 9;
  for (uint64_t rest = nanoseconds / 1000000000; rest != 0; rest /= 10) ++fractionDigits;
  char* fraction = p;
  p = PutDigits(p, nanoseconds, fractionDigits);
  while (p > fraction && p[-1] == '0') --p;
  if (p == fraction) *p++ = '0';
  *p++ = 'Z';
  return std::string(text, static_cast<size_t>(p - text));
}

const std::string& FormatTimestampFileTime(std::string& out, uint64_t ticks) {
  int64_t seconds = 0;
  uint64_t nanoseconds = 0;
  const uint64_t epoch = static_cast<uint64_t>(kTicksAt1970);
  if (ticks >= epoch) {
    seconds = static_cast<int64_t>((ticks - epoch) / 10000000);
    nanoseconds = (ticks - epoch) % 10000000 * 100;
  }
  out = FormatTimestamp(seconds, nanoseconds);
  return out;
}

int64_t TimeGm(const std::tm& time) {
  int64_t year = static_cast<int64_t>(time.tm_year) + 1900 + time.tm_mon / 12;
  int month = time.tm_mon % 12;
  if (month < 0) {
    month += 12;
    year -= 1;
  }
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month + 1), 1) + time.tm_mday - 1;
  return days * kSecondsPerDay + static_cast<int64_t>(time.tm_hour) * 3600 +
         static_cast<int64_t>(time.tm_min) * 60 + time.tm_sec;
}

}  // namespace KDSUtilities

namespace {

// The date, time and zone of a KDS time text; the fraction is handed back as written.
StatusCode ParseSeconds(const std::string& text, int64_t& seconds, std::string& fraction,
                        bool& hasFraction) {
  if (text.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  seconds = 0;
  const size_t dot = text.find('.');
  hasFraction = dot != std::string::npos;
  const size_t zone = text.find('Z', hasFraction ? dot : 0);
  const size_t dateEnd = hasFraction ? dot : std::min(zone, text.size());
  const std::string date = text.substr(0, dateEnd);
  std::tm broken{};
  const char* rest = strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &broken);
  if (rest == nullptr) NV_RETURN_TRACED(StatusCode::NotImplemented);
  // Without a fraction nothing may follow the seconds but the zone letter: an offset read as
  // local time would give a wrong time.
  if (!hasFraction && (*rest != '\0' || (zone != std::string::npos && zone + 1 != text.size())))
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  if (zone != std::string::npos) {
    seconds = KDSUtilities::TimeGm(broken);
    if (hasFraction) fraction = text.substr(dot + 1, zone - dot - 1);
  } else {
    broken.tm_isdst = -1;
    seconds = static_cast<int64_t>(mktime(&broken));
    if (hasFraction) fraction = text.substr(dot + 1);
  }
  return StatusCode::Success;
}

}  // namespace

namespace KDSUtilities {

StatusCode ParseTimestamp(const std::string& text, int64_t& seconds, uint64_t& nanoseconds) {
  if (text.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::string fraction;
  bool hasFraction = false;
  nanoseconds = 0;
  StatusCode status = ParseSeconds(text, seconds, fraction, hasFraction);
  if (status != StatusCode::Success) return status;
  if (!hasFraction) return StatusCode::Success;
  // Cut, not rounded: a tenth digit never carries into the ninth.
  fraction.resize(9, '0');
  uint64_t value = 0;
  for (char c : fraction) {
    if (!IsDigit(c)) NV_RETURN_TRACED(StatusCode::InvalidInput);
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  nanoseconds = value;
  return StatusCode::Success;
}

StatusCode ParseTimestampFileTime(const std::string& text, int64_t& ticks) {
  int64_t seconds = 0;
  uint64_t nanoseconds = 0;
  const StatusCode status = ParseTimestamp(text, seconds, nanoseconds);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  ticks = seconds * 10000000 + static_cast<int64_t>(nanoseconds / 100) + kTicksAt1970;
  return StatusCode::Success;
}

void ParseTimestampSeconds(const std::string& text, int64_t& seconds) {
  int64_t parsed = 0;
  std::string fraction;
  bool hasFraction = false;
  if (ParseSeconds(text, parsed, fraction, hasFraction) == StatusCode::Success) seconds = parsed;
}

}  // namespace KDSUtilities

namespace Timestamp {

StatusCode SetTimestamp(Value::Map& document, int64_t seconds, uint64_t nanoseconds) {
  const StatusCode status =
      document.SetStringMove("@timestamp", KDSUtilities::FormatTimestamp(seconds, nanoseconds));
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

void SetTimeField(Value::Map& document, int64_t seconds, uint64_t nanoseconds,
                  const char* key) {
  const StatusCode status =
      document.SetString(key, KDSUtilities::FormatTimestamp(seconds, nanoseconds));
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

}  // namespace Timestamp
