/*
 * Tests fill named stores with add and mark them with fail, and enumerate checks the failure mark
 * before it looks up any contents.
 */
#pragma once
// A certificate store with fixed contents; a store can be set to fail when
// enumerated.
#include "platform/cert_store.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace qh::support {

class FakeCertStore final : public platform::CertStore {
 public:
  explicit FakeCertStore(bool available = true) : available_(available) {}
  bool available() const override { return available_; }
  std::vector<platform::CertStoreEntry> enumerate(const std::string& store_name) const override {
    // Counted before the throw, so a failing call counts too.
    ++enumerations_;
    if (auto it = failing_.find(store_name); it != failing_.end() && it->second) {
      throw platform::CertStoreError("cannot open the certificate store " + store_name);
    }
    auto it = stores_.find(store_name);
    // A name that was never added yields an empty list, not an error.
    return it == stores_.end() ? std::vector<platform::CertStoreEntry>{} : it->second;
  }

  void add(const std::string& store_name, platform::CertStoreEntry entry) {
    stores_[store_name].push_back(std::move(entry));
  }
  void fail(const std::string& store_name) { failing_[store_name] = true; }
  // Number of enumerate() calls so far.
  int enumerations() const { return enumerations_.load(); }

 private:
  // Only reported by available(); enumerate() does not consult it.
  bool available_;
  // The maps have no lock, so finish add() and fail() before another thread enumerates.
  std::map<std::string, std::vector<platform::CertStoreEntry>> stores_;
  std::map<std::string, bool> failing_;
  mutable std::atomic<int> enumerations_{0};
};

}  // namespace qh::support
