#pragma once
// A data-protection layer for tests, with the failures a real one can have.
//   auto fake = std::make_shared<support::FakeDataProtection>();
//   crypto::set_layer(fake);
//   fake->mode = support::FakeDataProtection::Mode::protect_fails;
#include "platform/data_protection.hpp"

#include <atomic>
#include <cstdint>
#include <span>

namespace qh::support {

class FakeDataProtection final : public platform::DataProtection {
 public:
  enum class Mode { works, unavailable, protect_fails, unprotect_fails };

  explicit FakeDataProtection(Mode m = Mode::works) : mode(m) {}

  void probe() override {
    ++probes;
    if (mode == Mode::unavailable) throw platform::DataProtectionError("no protection in this test");
  }
  std::string component() const override { return "the test layer"; }

  // The blob is a marker byte and the data with every byte inverted: unlike
  // the text, and recognisably this layer's.
  platform::Blob protect(std::span<const uint8_t> data) override {
    if (mode == Mode::protect_fails) throw platform::DataProtectionError("protection refused in this test");
    platform::Blob blob{kMarker};
    for (const uint8_t b : data) blob.push_back(static_cast<uint8_t>(~b));
    return blob;
  }
  platform::Blob unprotect(std::span<const uint8_t> blob) override {
    if (mode == Mode::unprotect_fails || blob.empty() || blob[0] != kMarker) {
      throw platform::DataProtectionError("unprotection refused in this test");
    }
    platform::Blob data;
    for (size_t i = 1; i < blob.size(); ++i) data.push_back(static_cast<uint8_t>(~blob[i]));
    return data;
  }

  std::atomic<Mode> mode;
  std::atomic<int> probes{0};

 private:
  static constexpr uint8_t kMarker = 0xA5;
};

}  // namespace qh::support
