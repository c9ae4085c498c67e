#include "infra/cert_validity.hpp"

#include <string_view>

namespace qh::infra {

namespace {

uint8_t byte_at(std::span<const uint8_t> data, size_t pos) {
  if (pos >= data.size()) throw CertReadError("DER read past the end of the data");
  return data[pos];
}

// A field of exactly two (or four) decimal digits at `pos` of `text`.
int read_field(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size()) throw CertReadError("time field missing");
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw CertReadError("time field is not a number");
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

DerElement _read_tlv(std::span<const uint8_t> data, size_t pos) {
  DerElement el;
  el.tag = byte_at(data, pos);
  uint8_t first = byte_at(data, pos + 1);
  pos += 2;
  size_t length = first;
  if (first & 0x80) {
    size_t count = first & 0x7F;
    if (count == 0 || count > 4) throw CertReadError(kDerLengthUnsupported);
    // Length bytes that run past the end put the content end beyond the data.
    if (count > data.size() - pos) throw CertReadError(kDerTruncated);
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[pos + i];
    pos += count;
  }
  // pos <= data.size() here, so the subtraction cannot wrap.
  if (length > data.size() - pos) throw CertReadError(kDerTruncated);
  el.start = pos;
  el.end = pos + length;
  return el;
}

UtcTime _parse_time(uint8_t tag, std::span<const uint8_t> raw) {
  for (uint8_t b : raw) {
    if (b > 0x7F) throw CertReadError("time text is not ASCII");
  }
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);

  int year = 0;
  std::string_view rest;
  if (tag == kTagUtcTime) {
    year = read_field(text, 0, 2);
    year += year >= 50 ? 1900 : 2000;
    rest = text.substr(2);
  } else if (tag == kTagGeneralizedTime) {
    year = read_field(text, 0, 4);
    rest = text.substr(4);
  } else {
    throw CertReadError(kDerUnexpectedTimeType);
  }
  int month = read_field(rest, 0, 2);
  int day = read_field(rest, 2, 2);
  int hour = read_field(rest, 4, 2);
  int minute = read_field(rest, 6, 2);
  // Seconds may be left out; anything behind them (a fraction, a zone) is not read.
  int second = rest.size() <= 8 ? 0 : read_field(rest, 8, 2);

  using namespace std::chrono;
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  if (year == 0 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
    throw CertReadError("date or time does not exist");
  }
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

UtcTime not_after(std::span<const uint8_t> der) {
  DerElement cert = _read_tlv(der, 0);
  DerElement tbs = _read_tlv(der, cert.start);
  const size_t tbs_end = tbs.end;
  DerElement el = _read_tlv(der, tbs.start);
  if (el.tag == kTagExplicitVersion) el = _read_tlv(der, el.end);  // then the serialNumber
  size_t pos = el.end;
  pos = _read_tlv(der, pos).end;  // signature algorithm
  pos = _read_tlv(der, pos).end;  // issuer
  DerElement validity = _read_tlv(der, pos);
  pos = _read_tlv(der, validity.start).end;  // notBefore
  DerElement end = _read_tlv(der, pos);
  if (end.end > tbs_end) throw CertReadError(kDerValidityOutsideTbs);
  return _parse_time(end.tag, der.subspan(end.start, end.end - end.start));
}

bool is_expired(std::span<const uint8_t> der, std::optional<std::chrono::system_clock::time_point> now) {
  auto at = now ? *now : std::chrono::system_clock::now();
  // Compared in whole seconds: a notAfter far in the future (9999) does not fit
  // the clock's finer unit. For a whole-second notAfter, "earlier than now" is
  // "earlier than now rounded up".
  const UtcTime now_s = std::chrono::ceil<std::chrono::seconds>(at);
  try {
    return not_after(der) < now_s;
  } catch (const CertReadError&) {
    return false;
  }
}

}  // namespace qh::infra
