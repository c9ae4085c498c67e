#include "settings/crypto.hpp"

#include "support/fake_data_protection.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace qh::crypto {
namespace {

using support::FakeDataProtection;
using Mode = FakeDataProtection::Mode;
using spdlog::level::err;
using spdlog::level::warn;

constexpr const char* kUnavailableError =
    "DPAPI blob present in config but DPAPI is unavailable — stream key cannot be decrypted. User must re-enter it.";

class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { set_layer(fake); }
  void TearDown() override { set_layer(nullptr); }

  // Every line so far, checked for the secrets the test used.
  void expect_no_secret_logged(const std::vector<std::string>& secrets) const {
    for (const auto& line : logs.lines()) {
      for (const auto& s : secrets) EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
    }
  }

  std::shared_ptr<FakeDataProtection> fake = std::make_shared<FakeDataProtection>();
  support::LogCapture logs;
};

TEST_F(CryptoTest, ProtectedValuesAreDpapiBase64AndReadBackEqual) {
  const std::regex form("dpapi:([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?");
  for (const std::string text : {"k", "ab", "abc", "live_123456789_abcdefghij", "clé ✓ 🔑 日本", "dpapi:already"}) {
    const auto stored = protect(text);
    ASSERT_TRUE(stored) << text;
    EXPECT_TRUE(std::regex_match(*stored, form)) << *stored;
    EXPECT_EQ(stored->find(text), std::string::npos);
    EXPECT_EQ(unprotect(stored), text) << "a protected prefix comes back as part of the text";
  }
  EXPECT_EQ(logs.lines().size(), 0u) << logs.dump();
}

TEST_F(CryptoTest, NoSecretMeansNoProbeNoValueAndNoLogLine) {
  EXPECT_EQ(protect(std::nullopt), std::nullopt);
  EXPECT_EQ(protect(""), std::nullopt);
  EXPECT_EQ(unprotect(std::nullopt), std::nullopt);
  EXPECT_EQ(unprotect(""), std::nullopt);
  // Clear text, whatever it looks like, comes back as it is; case counts in the prefix.
  for (const std::string text : {"live_1", "DPAPI:x", "Dpapi:abcd", "dpapi", " dpapi:abcd"}) {
    EXPECT_EQ(unprotect(text), text);
  }
  EXPECT_EQ(fake->probes, 0);
  EXPECT_EQ(logs.lines().size(), 0u) << logs.dump();
}

TEST_F(CryptoTest, ValuesThatCannotBeOpenedReadAsAbsentWithOneError) {
  const std::string good = *protect("secret");
  const std::string body = good.substr(6);
  std::string with_breaks = "dpapi:" + body.substr(0, 4) + "\n " + body.substr(4);
  EXPECT_EQ(unprotect(with_breaks), "secret") << "characters outside the alphabet are passed over";

  const std::vector<std::string> bad = {
      "dpapi:",                              // an empty blob, refused by the layer
      "dpapi:é" + body,                      // a character outside ASCII
      "dpapi:" + body.substr(1),             // groups of four that do not close
      "dpapi:" + body + "=",                 // padding where none belongs
      "dpapi:AA==AAAA",                      // padding in the middle
      "dpapi:AAAA",                          // not this layer's blob
      *protect(std::string("\xff\xfe", 2)),  // the secret is not UTF-8
  };
  for (const auto& value : bad) {
    logs.clear();
    EXPECT_EQ(unprotect(value), std::nullopt) << value;
    EXPECT_EQ(logs.count(err, "DPAPI unprotect() failed"), 1u) << value << "\n" << logs.dump();
    EXPECT_EQ(logs.lines().size(), 1u) << logs.dump();
    EXPECT_EQ(logs.lines().at(0).logger, "crypto");
  }
  logs.clear();
  fake->mode = Mode::unprotect_fails;
  EXPECT_EQ(unprotect(good), std::nullopt);
  EXPECT_EQ(logs.count(err, "DPAPI unprotect() failed"), 1u) << logs.dump();
}

TEST_F(CryptoTest, UnavailableLayerWarnsOncePerProcess) {
  fake->mode = Mode::unavailable;
  EXPECT_FALSE(is_available());
  EXPECT_EQ(protect("secret"), std::nullopt);
  EXPECT_FALSE(is_available());
  EXPECT_EQ(unprotect("dpapi:AAAA"), std::nullopt);
  EXPECT_EQ(unprotect("dpapi:BBBB"), std::nullopt);
  EXPECT_EQ(unprotect("clear"), "clear");

  EXPECT_EQ(fake->probes, 1) << "the probe runs once and is never retried";
  EXPECT_EQ(logs.count(warn, "DPAPI unavailable: the test layer could not be loaded (no protection in this test)"), 1u)
      << logs.dump();
  EXPECT_EQ(logs.count(err, kUnavailableError), 2u) << logs.dump();
  EXPECT_EQ(logs.lines().size(), 3u) << logs.dump();
  for (const auto& line : logs.lines()) EXPECT_EQ(line.logger, "crypto");

  fake->mode = Mode::works;
  EXPECT_FALSE(is_available()) << "the answer holds for the life of the process";
}

TEST_F(CryptoTest, FailingProtectionGivesAbsentWithOneError) {
  fake->mode = Mode::protect_fails;
  EXPECT_TRUE(is_available());
  EXPECT_EQ(protect("secret"), std::nullopt);
  EXPECT_EQ(logs.count(err, "DPAPI protect() failed: protection refused in this test"), 1u) << logs.dump();
  EXPECT_EQ(logs.lines().size(), 1u) << logs.dump();
  EXPECT_EQ(logs.lines().at(0).logger, "crypto");
  expect_no_secret_logged({"secret"});
}

TEST(CryptoKeyFile, AValueProtectedUnderAnotherKeyFileReadsAsAbsent) {
  support::TempDir dir;
  support::LogCapture logs;
  set_layer(std::make_shared<platform::KeyFileDataProtection>(dir.file("first.key")));
  const auto stored = protect("live_987654321_secret");
  ASSERT_TRUE(stored);
  EXPECT_EQ(unprotect(stored), "live_987654321_secret");

  set_layer(std::make_shared<platform::KeyFileDataProtection>(dir.file("second.key")));
  EXPECT_EQ(unprotect(stored), std::nullopt);
  EXPECT_EQ(logs.count(err, "DPAPI unprotect() failed"), 1u) << logs.dump();
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(stored->substr(6, 12)), std::string::npos) << line.text;
  }
  set_layer(nullptr);
}

}  // namespace
}  // namespace qh::crypto
