// The helpers through which secrets reach log lines.
#include "infra/secrets.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(MaskStreamKey, Forms) {
  EXPECT_EQ(mask_stream_key(std::nullopt), "<aucune>");
  EXPECT_EQ(mask_stream_key(""), "<aucune>");
  EXPECT_EQ(mask_stream_key("a"), "****");
  EXPECT_EQ(mask_stream_key("abcd"), "****");
  EXPECT_EQ(mask_stream_key("abcde"), "***bcde");
  EXPECT_EQ(mask_stream_key(std::string("live_123456789_abcdefXYZ")), "***fXYZ");
  EXPECT_EQ(mask_stream_key(std::optional<std::string>("secretkey")), "***tkey");
  // Characters, not bytes.
  EXPECT_EQ(mask_stream_key("éééé"), "****");
  EXPECT_EQ(mask_stream_key("xéééé"), "***éééé");
}

TEST(Secrets, RedactedUrl) {
  EXPECT_EQ(redact_url("rtmp://user:pw@host:1935/app?token=abc#frag"), "rtmp://host:1935/app");
  EXPECT_EQ(redact_url("rtmps://host/app/sub"), "rtmps://host/app/sub");
  EXPECT_EQ(redact_url("host/app?k=v"), "host/app");
  // Not a valid URL at all: the secret parts are still cut.
  EXPECT_EQ(redact_url("rtmp://us er:p w@ho st/a pp?tok en"), "rtmp://ho st/a pp");
}

TEST(Secrets, KeyTailAndReplacement) {
  EXPECT_EQ(key_tail(""), "????");
  EXPECT_EQ(key_tail("abcd"), "????");
  EXPECT_EQ(key_tail("abcde"), "bcde");
  EXPECT_EQ(key_tail("live_123456_secretKEY"), "tKEY");
  EXPECT_EQ(key_tail("xé€ab"), "é€ab");  // characters, not bytes
  EXPECT_EQ(replace_key("name live_1_secret in use: live_1_secret", "live_1_secret", "***cret"),
            "name ***cret in use: ***cret");
  EXPECT_EQ(replace_key("text", "", "***"), "text");
}

TEST(RedactStreamKeys, ReplacesEveryTwitchKey) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"key LIVE_123456_AbCdEf9 next", "key live_*** next"},
      {"live_1234_abcdef", "live_1234_abcdef"},  // four digits: no key
      {"live_12345_ word", "live_12345_ word"},  // nothing after the underscore
      {"rtmp://x/app/live_12345_ab", "rtmp://x/app/live_***"},
      {"streamlive_12345_abc!", "streamlive_***!"},  // glued to a word: still a key
      {"live_12345_abc_live_67890_x", "live_***"},   // the tail takes underscores too
      {"live_12345_abc-Live_67890_x.", "live_***-live_***."},
      {"live_live_12345_ab", "live_live_***"},
      {"live_", "live_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_stream_keys(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qh
