/*
 * Checks the reader that finds a certificate's end date in its DER bytes, from single elements up
 * to whole certificates. The small builders put together certificate-shaped bytes, so a test can
 * place any notAfter, or a wrong length, where the reader will meet it; openssl supplies real
 * certificates for comparison. The tests go from _read_tlv and _parse_time to not_after, which
 * throws on what it cannot read, and is_expired, which answers false in that case.
 */
#include "infra/cert_validity.hpp"

#include "cert_test_util.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace qh::infra {
namespace {

using namespace std::chrono;

Bytes raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Encodes one element with the shortest length form: 5 bytes give 05, 200 give 81 C8, 300 give 82
// 01 2C. Two length bytes are the most it writes, so content must stay below 65536 bytes.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A certificate-shaped structure around a given notAfter element.
Bytes synthetic_cert(const Bytes& not_after_el, bool with_version = true, const Bytes& tbs_tail = {}) {
  // The version is an INTEGER 2, meaning version 3, inside an explicit [0] tag. Version 1 leaves
  // the element out, and an empty Bytes adds nothing when joined.
  Bytes version = with_version ? tlv(0xA0, tlv(0x02, raw({2}))) : Bytes{};
  // The order is what matters, since the reader finds the validity by its position; the contents
  // of the other fields are only filler.
  Bytes tbs = tlv(0x30, cat({version, tlv(0x02, raw({0x01, 0x23})),                             // serial
                             tlv(0x30, tlv(0x06, raw({0x2A, 0x86, 0x48}))),                     // algorithm
                             tlv(0x30, tlv(0x31, tlv(0x30, text("issuer")))),                   // issuer
                             tlv(0x30, cat({tlv(0x17, text("200101000000Z")), not_after_el})),  // validity
                             tlv(0x30, text("subject")), tbs_tail}));
  return tlv(0x30, cat({tbs, tlv(0x30, tlv(0x06, raw({0x2A}))), tlv(0x03, raw({0, 1, 2}))}));
}

// The fields are not checked, so callers must pass a real calendar date.
UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// The reader's failure message, or nullopt when it succeeded.
std::optional<std::string> failure(const std::function<void()>& fn) {
  // Catches only CertReadError. Any other exception type passes through and fails the test, so the
  // reader must report bad input as its own error.
  try {
    fn();
  } catch (const CertReadError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(ReadTlv, LengthFormsAndBounds) {
  struct Case {
    const char* what;
    Bytes data;
    size_t pos;
    std::optional<DerElement> want;
    const char* error;  // expected message; "" for a failure without a message of the reader
  };
  // The expected element is the tag, the index where the content starts and the index just past
  // it. "At an offset" starts at 1: tag at 1, length at 2, content from 3 to 4. A first length
  // byte of 0x81 or 0x84 announces one or four more, which moves the start to 3 or 6. Lengths
  // longer than needed are accepted, but 0x80 and five length bytes are not. The huge length must
  // fail the bounds check rather than wrap around.
  const Case cases[] = {
      {"short form", raw({0x02, 0x01, 0x05}), 0, DerElement{0x02, 2, 3}, nullptr},
      {"zero length", raw({0x05, 0x00}), 0, DerElement{0x05, 2, 2}, nullptr},
      {"non-minimal long form", raw({0x04, 0x81, 0x05, 1, 2, 3, 4, 5}), 0, DerElement{0x04, 3, 8}, nullptr},
      {"four length bytes", raw({0x04, 0x84, 0, 0, 0, 2, 7, 7}), 0, DerElement{0x04, 6, 8}, nullptr},
      {"at an offset", raw({0xFF, 0x30, 0x01, 0x00}), 1, DerElement{0x30, 3, 4}, nullptr},
      {"indefinite length", raw({0x30, 0x80, 0x00, 0x00}), 0, std::nullopt, kDerLengthUnsupported},
      {"five length bytes", raw({0x04, 0x85, 0, 0, 0, 0, 1, 9}), 0, std::nullopt, kDerLengthUnsupported},
      {"content one byte too long", raw({0x04, 0x03, 1, 2}), 0, std::nullopt, kDerTruncated},
      {"length bytes past the end", raw({0x04, 0x82, 0x01}), 0, std::nullopt, kDerTruncated},
      {"huge length", raw({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 1}), 0, std::nullopt, kDerTruncated},
      {"empty data", raw({}), 0, std::nullopt, ""},
      {"one byte", raw({0x30}), 0, std::nullopt, ""},
      {"position past the end", raw({0x02, 0x00}), 5, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.want) {
      EXPECT_EQ(_read_tlv(c.data, c.pos), *c.want);
    } else {
      auto err = failure([&] { _read_tlv(c.data, c.pos); });
      ASSERT_TRUE(err.has_value());
      // Only cases without a wanted element get here, and those all have a non-null `error`, so
      // reading its first character is fine.
      if (*c.error) {
        EXPECT_EQ(*err, c.error);
      } else {
        // With no tag and length to read, the failure must differ from the one for content cut
        // short.
        EXPECT_NE(*err, kDerTruncated);
      }
    }
  }
}

TEST(ParseTime, ValidEncodings) {
  struct Case {
    uint8_t tag;
    const char* text;
    UtcTime want;
  };
  // Two-digit years split at 50: "49" is 2049 and "50" is 1950. Missing seconds count as zero. A
  // zone offset is dropped, not applied, so "+0100" leaves the hour at 23.
  const Case cases[] = {
      {kTagUtcTime, "491231235959Z", utc(2049, 12, 31, 23, 59, 59)},
      {kTagUtcTime, "500101000000Z", utc(1950, 1, 1)},
      {kTagUtcTime, "000229120000Z", utc(2000, 2, 29, 12)},
      {kTagUtcTime, "2501011200Z", utc(2025, 1, 1, 12)},    // no seconds
      {kTagUtcTime, "2501011200ZZZ", utc(2025, 1, 1, 12)},  // every trailing Z removed
      {kTagGeneralizedTime, "20500101000000Z", utc(2050, 1, 1)},
      {kTagGeneralizedTime, "19991231235959Z", utc(1999, 12, 31, 23, 59, 59)},
      {kTagGeneralizedTime, "20240229000000Z", utc(2024, 2, 29)},
      {kTagGeneralizedTime, "20251231235959.5Z", utc(2025, 12, 31, 23, 59, 59)},    // fraction ignored
      {kTagGeneralizedTime, "20251231235959+0100", utc(2025, 12, 31, 23, 59, 59)},  // zone ignored
      {kTagGeneralizedTime, "99991231235959Z", utc(9999, 12, 31, 23, 59, 59)},
      {kTagGeneralizedTime, "00010101000000Z", utc(1, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_parse_time(c.tag, text(c.text)), c.want);
  }
}

TEST(ParseTime, UnreadableEncodings) {
  struct Case {
    uint8_t tag;
    Bytes data;
    const char* error;  // nullptr: a failure without a message of the reader
  };
  // 2100 is no leap year, because a century must be divisible by 400, while 29 February 2000 is
  // accepted above. The last two cases hold a well-formed time under a wrong tag, so the tag alone
  // must cause the error.
  const Case cases[] = {
      {kTagUtcTime, text("251301000000Z"), nullptr},  // month 13
      {kTagUtcTime, text("250230000000Z"), nullptr},  // 30 February
      {kTagUtcTime, text("250229000000Z"), nullptr},  // 29 February, no leap year
      {kTagGeneralizedTime, text("21000229000000Z"), nullptr},
      {kTagUtcTime, text("250101240000Z"), nullptr},            // hour 24
      {kTagUtcTime, text("250101006000Z"), nullptr},            // minute 60
      {kTagUtcTime, text("250101000060Z"), nullptr},            // second 60
      {kTagUtcTime, text("250100000000Z"), nullptr},            // day 0
      {kTagGeneralizedTime, text("00000101000000Z"), nullptr},  // year 0
      {kTagUtcTime, text("25010112Z"), nullptr},                // no minute
      {kTagUtcTime, text("Z"), nullptr},
      {kTagUtcTime, text(""), nullptr},
      {kTagUtcTime, text("25x1011200Z"), nullptr},                                             // not a number
      {kTagUtcTime, raw({'2', '5', 0xC3, 0xA9, '1', '0', '1', '0', '0', '0', '0'}), nullptr},  // not ASCII
      {0x02, text("250101000000Z"), kDerUnexpectedTimeType},
      {0x13, text("250101000000Z"), kDerUnexpectedTimeType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data.begin(), c.data.end()));
    auto err = failure([&] { _parse_time(c.tag, c.data); });
    ASSERT_TRUE(err.has_value());
    // Without a fixed message it is enough that the reader failed with its own error type.
    if (c.error) {
      EXPECT_EQ(*err, c.error);
    }
  }
}

TEST(NotAfter, WalksVersion1AndVersion3Shapes) {
  // The validity is the fifth element of the TBSCertificate with a version and the fourth without,
  // so the same date must come out of both shapes.
  Bytes na = tlv(0x17, text("491231235959Z"));
  EXPECT_EQ(not_after(synthetic_cert(na, true)), utc(2049, 12, 31, 23, 59, 59));
  EXPECT_EQ(not_after(synthetic_cert(na, false)), utc(2049, 12, 31, 23, 59, 59));
  EXPECT_EQ(not_after(synthetic_cert(tlv(0x18, text("20600101000000Z")))), utc(2060, 1, 1));
}

TEST(NotAfter, RealCertificatesOfBothVersions) {
  support::TempDir dir;
  auto v1 = test::make_dated_cert(dir.path(), "v1", "20200101000000Z", "20210315120000Z", false);
  auto v3 = test::make_dated_cert(dir.path(), "v3", "20200101000000Z", "20600101000000Z", true);
  // Steps into the certificate, then into the TBSCertificate, and returns the tag of the first
  // element there: the version if present, otherwise the serial number.
  auto first_of_tbs = [](const Bytes& der) {
    return _read_tlv(der, _read_tlv(der, _read_tlv(der, 0).start).start).tag;
  };
  // Makes sure openssl really produced both shapes; otherwise the checks below could pass without
  // covering version 1.
  ASSERT_EQ(first_of_tbs(v3.der), kTagExplicitVersion);  // the version element is there
  ASSERT_NE(first_of_tbs(v1.der), kTagExplicitVersion);
  EXPECT_EQ(not_after(v1.der), utc(2021, 3, 15, 12));
  EXPECT_EQ(not_after(v3.der), utc(2060, 1, 1));  // GeneralizedTime after 2049
  EXPECT_TRUE(is_expired(v1.der));
  EXPECT_FALSE(is_expired(v3.der));
}

TEST(NotAfter, NotAfterMustLieInsideTheTbsCertificate) {
  // The validity's length covers the bytes behind the TBSCertificate.
  Bytes na_body = text("491231235959Z");
  Bytes version = tlv(0xA0, tlv(0x02, raw({2})));
  // Algorithm and issuer are empty sequences, since the walk only has to step over them.
  Bytes head = cat({version, tlv(0x02, raw({1})), tlv(0x30, {}), tlv(0x30, {})});
  Bytes validity_content = cat({tlv(0x17, text("200101000000Z")), tlv(0x17, na_body)});
  // The TBSCertificate claims to end two bytes before notAfter ends.
  Bytes validity = tlv(0x30, validity_content);
  Bytes tbs_content = cat({head, validity});
  // Written by hand because tlv() would store the true length. The content is 12 + 32 = 44 bytes
  // and the length byte says 42, still in the short form.
  Bytes tbs = cat({raw({0x30, static_cast<int>(tbs_content.size() - 2)}), tbs_content});
  // The outer length is correct, so notAfter lies within the data and the plain bounds check
  // passes; only a comparison with the TBSCertificate's own end can notice it.
  Bytes der = tlv(0x30, tbs);
  EXPECT_EQ(failure([&] { not_after(der); }), std::string(kDerValidityOutsideTbs));
  EXPECT_FALSE(is_expired(der, system_clock::now() + hours(24 * 365 * 100)));
}

TEST(IsExpired, ComparesStrictlyAndKeepsWhatItCannotRead) {
  Bytes der = synthetic_cert(tlv(0x17, text("250101120000Z")));
  auto end = utc(2025, 1, 1, 12);
  // At the very second of notAfter the certificate still counts as valid; one millisecond later it
  // does not, so the comparison must not round to whole seconds.
  EXPECT_FALSE(is_expired(der, end));
  EXPECT_TRUE(is_expired(der, end + seconds(1)));
  EXPECT_FALSE(is_expired(der, end - seconds(1)));
  EXPECT_TRUE(is_expired(der, end + milliseconds(1)));
  EXPECT_FALSE(is_expired(der, end - milliseconds(1)));
  // Times beyond what the clock's own unit can hold (the "no expiry" date).
  EXPECT_FALSE(is_expired(synthetic_cert(tlv(0x18, text("99991231235959Z")))));
  // A 64-bit count of nanoseconds, as libstdc++'s system_clock uses, ends in the year 2262.
  // Converted to that unit, the year 2600 would overflow and could look like the past.
  EXPECT_FALSE(is_expired(synthetic_cert(tlv(0x18, text("26000101000000Z")))));
  // The same limit at the other end: the year 1 lies before the earliest time such a clock can
  // hold, about 1677.
  EXPECT_TRUE(is_expired(synthetic_cert(tlv(0x18, text("00010101000000Z")))));

  // Far enough ahead that a date wrongly read from the 2025 samples would count as expired, so
  // false shows that the reading failed.
  auto far_future = system_clock::now() + hours(24 * 365 * 200);
  const Bytes unreadable[] = {
      {},
      raw({0x30}),
      synthetic_cert(tlv(0x02, text("250101120000Z"))),  // notAfter of another type
      synthetic_cert(tlv(0x17, text("251301120000Z"))),  // month 13
      synthetic_cert(tlv(0x17, text("250230120000Z"))),  // 30 February
      synthetic_cert(tlv(0x17, text("250101240000Z"))),  // hour 24
      synthetic_cert(tlv(0x17, text("250101125960Z"))),  // second 60
      raw({0x30, 0x80, 0x30, 0x00}),
  };
  for (const auto& d : unreadable) EXPECT_FALSE(is_expired(d, far_future));
}

// Every prefix and many single-byte changes of a real certificate either read
// or fail cleanly; under the address sanitizer a read out of bounds would stop
// the test.
TEST(IsExpired, MalformedCertificatesNeverReadOutOfBounds) {
  support::TempDir dir;
  auto cert = test::make_dated_cert(dir.path(), "fz", "20200101000000Z", "20300101000000Z", true);
  auto now = system_clock::now();
  // Stops one byte short of the full length, so each prefix is incomplete and must count as
  // unreadable, hence not expired, even a century from now.
  for (size_t n = 0; n < cert.der.size(); ++n) {
    // A copy of its own size puts the first byte past the prefix outside the allocation, where the
    // sanitizer can see a read; a view into the whole certificate would hide it.
    Bytes prefix(cert.der.begin(), cert.der.begin() + static_cast<long>(n));  // exactly sized
    EXPECT_FALSE(is_expired(prefix, now + hours(24 * 365 * 100))) << n;
  }
  for (size_t i = 0; i < cert.der.size(); ++i) {
    // Values that matter as a length byte: zero, the longest short form, the indefinite form, and
    // one or four length bytes to follow. 0xA0 is also the version tag.
    for (uint8_t v : {0x00, 0x7F, 0x80, 0x81, 0x84, 0xA0, 0xFF}) {
      Bytes changed = cert.der;
      // The result is left unchecked, because a change may hit the date itself and rightly alter
      // the answer; what counts is that the call returns.
      changed[i] = v;
      (void)is_expired(changed, now);
    }
  }
}

}  // namespace
}  // namespace qh::infra
