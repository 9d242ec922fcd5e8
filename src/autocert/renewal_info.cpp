/*
 * Turns what a CA sends as text into times and delays for renewing a certificate or asking again.
 * The date parsers read fixed-position fields through digits, monthAt and timeAt, then pass the
 * numbers to civil, which checks them and makes the clock time. ParseRenewalInfo reads both ends
 * of a window with ParseRFC3339 and refuses an empty one, so pickRenewalTime has room to choose
 * in; ParseRetryAfter tries plain seconds before it turns to ParseHTTPDate. No state is kept
 * between calls, and malformed text comes back as an empty optional or an Error.
 */
#include "autocert/renewal_info.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "util/base64.h"
#include "util/json.h"

namespace kova::autocert {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// n decimal digits at s[i...]; none when a character is not a digit.
std::optional<int> digits(std::string_view s, size_t i, size_t n) {
  // A field that runs past the end gives none, so callers may ask for one before they have checked
  // the length.
  if (i + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t k = i; k < i + n; k++) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// The instant of a UTC calendar date and time; none for an impossible one,
// or for a year that the clock's nanoseconds cannot hold.
std::optional<Clock::time_point> civil(int year, int month, int day, int hour, int minute, int second) {
  // Tested before any arithmetic: signed 64-bit nanoseconds around 1970 reach only from about 1677
  // to 2262, and a year outside that would overflow in the cast below.
  if (year < 1900 || year > 2200) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Negative values need no test because the callers pass what digits read. ok() refuses 31 April,
  // and 29 February outside a leap year.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second names the last second of its minute.
  second = std::min(second, 59);
  const auto t = std::chrono::sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  return std::chrono::time_point_cast<Clock::duration>(t);
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// The month number, 1 to 12, of the three letters at s[i]. The match is case-sensitive, so "nov"
// gives none.
std::optional<int> monthAt(std::string_view s, size_t i) {
  if (i + 3 > s.size()) return std::nullopt;
  for (size_t m = 0; m < kMonths.size(); m++)
    if (s.substr(i, 3) == kMonths[m]) return static_cast<int>(m) + 1;
  return std::nullopt;
}

// "HH:MM:SS" at s[i...].
bool timeAt(std::string_view s, size_t i, int& h, int& m, int& sec) {
  auto hh = digits(s, i, 2), mm = digits(s, i + 3, 2), ss = digits(s, i + 6, 2);
  // The order matters: the size is tested before the separators are indexed. The outputs are
  // written only on success, so callers must not read them after false.
  if (!hh || !mm || !ss || s.size() < i + 8 || s[i + 2] != ':' || s[i + 5] != ':') return false;
  h = *hh;
  m = *mm;
  sec = *ss;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Clock::time_point> imfFixdate(std::string_view s) {
  // The exact length comes first, which makes each fixed index in this function valid.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[25] != ' ' ||
      s.substr(26) != "GMT")
    return std::nullopt;
  // Only the spelling of the weekday is checked, not whether it belongs to the date.
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto day = digits(s, 5, 2), year = digits(s, 12, 4);
  auto month = monthAt(s, 8);
  int h, m, sec;
  if (!day || !year || !month || !timeAt(s, 17, h, m, sec)) return std::nullopt;
  return civil(*year, *month, *day, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years
// ahead of now is the latest past year with those digits.
std::optional<Clock::time_point> rfc850(std::string_view s, Clock::time_point now) {
  size_t comma = s.find(',');
  if (comma == std::string_view::npos ||
      std::find(kLongDays.begin(), kLongDays.end(), s.substr(0, comma)) == kLongDays.end())
    return std::nullopt;
  // Weekday names differ in length, so offsets count from the comma: the day is at 2, the month at
  // 5, the year at 9 and the time at 12.
  std::string_view r = s.substr(comma);
  if (r.size() != 24 || r[1] != ' ' || r[4] != '-' || r[8] != '-' || r[11] != ' ' || r[20] != ' ' ||
      r.substr(21) != "GMT")
    return std::nullopt;
  auto day = digits(r, 2, 2), yy = digits(r, 9, 2);
  auto month = monthAt(r, 5);
  int h, m, sec;
  if (!day || !yy || !month || !timeAt(r, 12, h, m, sec)) return std::nullopt;
  const int thisYear = static_cast<int>(std::chrono::year_month_day(std::chrono::floor<days>(now)).year());
  // The digits are first placed in the current century. In 2027, "94" becomes 2094, which is later
  // than 2077, and so 1994; "30" stays 2030.
  int year = thisYear - thisYear % 100 + *yy;
  if (year > thisYear + 50) year -= 100;
  return civil(year, *month, *day, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Clock::time_point> asctimeDate(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = monthAt(s, 4);
  // A one-digit day is padded with a space, so " 6" is read as the single digit at 9 and "16" as
  // two digits at 8.
  std::optional<int> day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
  auto year = digits(s, 20, 4);
  int h, m, sec;
  if (!day || !year || !month || !timeAt(s, 11, h, m, sec)) return std::nullopt;
  return civil(*year, *month, *day, h, m, sec);
}

std::string_view trimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

Result<std::string> ARICertID(const X509* cert) {
  if (cert == nullptr) return Error("acme: no certificate");
  int crit = 0;
  // The decoded extension is a new object owned here, so each way out must free it;
  // AUTHORITY_KEYID_free accepts null.
  auto* aki = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, &crit, nullptr));
  if (aki == nullptr || aki->keyid == nullptr || ASN1_STRING_length(aki->keyid) == 0) {
    AUTHORITY_KEYID_free(aki);
    return Error("acme: certificate without authority key identifier");
  }
  // Copied out before the free below, since the data pointer belongs to aki.
  std::string keyID(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki->keyid)),
                    static_cast<size_t>(ASN1_STRING_length(aki->keyid)));
  AUTHORITY_KEYID_free(aki);
  // The serial's DER encoding without its tag and length: the two's
  // complement octets, a leading zero kept.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  // A null pointer makes i2d_ASN1_INTEGER allocate the buffer, which is why both paths below
  // release it with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_INTEGER(serial, &der);
  // Tag, length and at least one content octet make three bytes; a negative length, the encoder's
  // failure, ends here too.
  if (len < 3) {
    OPENSSL_free(der);
    return Error("acme: certificate without serial number");
  }
  size_t header = 2;
  // In the long form the low seven bits of the second byte count the length bytes that follow.
  // Serial 0x8F encodes as 02 02 00 8F: the header is 2 and the octets kept are 00 8F.
  if (der[1] & 0x80) header += der[1] & 0x7f;
  std::string serialBytes;
  if (static_cast<size_t>(len) > header)
    serialBytes.assign(reinterpret_cast<const char*>(der) + header, static_cast<size_t>(len) - header);
  OPENSSL_free(der);
  if (serialBytes.empty()) return Error("acme: certificate without serial number");
  return Base64URLEncode(keyID) + "." + Base64URLEncode(serialBytes);
}

std::optional<Clock::time_point> ParseRFC3339(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int h, m, sec;
  if (!year || !month || !day || !timeAt(s, 11, h, m, sec)) return std::nullopt;
  size_t i = 19;
  Duration frac{0};
  // Each digit is worth a tenth of the one before: ".25" adds 200000000 and then 50000000
  // nanoseconds. After nine digits scale is 0, so further digits are accepted but add nothing. A
  // dot without a digit is refused.
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 1000000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      scale /= 10;
      frac += Duration(static_cast<int64_t>(s[i] - '0') * scale);
      i++;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  Duration offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    // The offset needs both hours and minutes with a colon. The size test stands before s[i + 3]
    // is read.
    if (!oh || !om || s.size() < i + 6 || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole value invalid.
  if (i != s.size()) return std::nullopt;
  auto t = civil(*year, *month, *day, h, m, sec);
  if (!t) return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 20:00:00+01:00 is 19:00:00Z.
  return *t + std::chrono::duration_cast<Clock::duration>(frac - offset);
}

std::string FormatRFC3339(Clock::time_point t) {
  // Rounding down instead of toward zero keeps the time of day non-negative for instants before
  // 1970. A fraction is dropped: 37.9 seconds print as 37.
  const auto secs = std::chrono::floor<seconds>(t);
  const auto day = std::chrono::floor<days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// The order of attempts does not change the result, because a text can fit at most one form. Only
// the RFC 850 form needs the current time, for its two-digit year.
std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text, Clock::now())) return t;
  return asctimeDate(text);
}

std::optional<Duration> ParseRetryAfter(std::string_view value, Clock::time_point now) {
  value = trimOWS(value);
  // all_of is true for an empty range, so without this return an empty value would count as zero
  // seconds.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than a few years is as good as forever; no overflow on the way.
    constexpr int64_t kMax = 10LL * 365 * 24 * 3600;
    int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      if (secs > kMax) {
        secs = kMax;
        break;
      }
    }
    return std::chrono::duration_cast<Duration>(seconds(secs));
  }
  auto when = ParseHTTPDate(value);
  if (!when) return std::nullopt;
  if (*when <= now) return Duration(0);
  return std::chrono::duration_cast<Duration>(*when - now);
}

Result<RenewalInfo> ParseRenewalInfo(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Error("acme: renewal information: " + doc.error().text());
  const json::Value* window = doc->isObject() ? doc->find("suggestedWindow") : nullptr;
  if (window == nullptr || !window->isObject()) return Error("acme: renewal information without suggestedWindow");
  const json::Value* start = window->find("start");
  const json::Value* end = window->find("end");
  if (start == nullptr || end == nullptr || !start->isString() || !end->isString())
    return Error("acme: renewal information window without start and end");
  auto s = ParseRFC3339(start->str()), e = ParseRFC3339(end->str());
  if (!s || !e) return Error("acme: renewal information window with a malformed time");
  // Equal ends are refused too, which leaves pickRenewalTime a width of at least one tick.
  if (*e <= *s) return Error("acme: renewal information window ends before it starts");
  RenewalInfo info;
  info.start = *s;
  info.end = *e;
  // retryAfter stays empty here, since it does not come from the body.
  info.explanationURL = doc->getString("explanationURL");
  return info;
}

Clock::time_point pickRenewalTime(const RenewalInfo& info, Duration draw) {
  const auto width = std::chrono::duration_cast<Duration>(info.end - info.start);
  // The end is excluded, so the largest draw is one tick less than the width: with a width of 10,
  // a draw of 15 becomes 9. The inner max keeps the upper bound at zero or more, as std::clamp
  // needs its bounds in order.
  draw = std::clamp(draw, Duration(0), std::max(Duration(0), width - Duration(1)));
  return info.start + std::chrono::duration_cast<Clock::duration>(draw);
}

Duration renewalInfoRecheck(std::optional<Duration> retryAfter, Duration floor) {
  const Duration d = retryAfter.value_or(hours(6));
  // A floor above a day raises the upper bound with it, so the bounds stay in order. With a floor
  // of one hour, ten minutes becomes one hour and three days become 24 hours.
  return std::clamp<Duration>(d, floor, std::max<Duration>(floor, hours(24)));
}

Duration backoffDelay(int failuresInRow, Duration base, Duration cap, double jitter) {
  Duration d = base;
  // Doubling stops once the cap is reached, so a long run of failures cannot overflow. With a base
  // of 1 minute and a cap of 60, the fifth failure gives 16 minutes and the seventh 64, cut to 60.
  for (int i = 1; i < failuresInRow && d < cap; i++) d *= 2;
  d = std::min(d, cap);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // Jitter only shortens the delay, so the cap still holds: 60 minutes with jitter 0.5 loses 6 and
  // becomes 54.
  return d - Duration(static_cast<int64_t>(std::floor(static_cast<double>(d.count()) / 5 * jitter)));
}

}  // namespace kova::autocert
