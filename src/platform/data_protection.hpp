#pragma once
// Per-user data protection: turns a secret into an opaque blob that only this
// user can turn back, and back again.
//
//   auto layer = qh::platform::default_data_protection();
//   layer->probe();                       // throws when it cannot be used
//   auto blob = layer->protect(bytes);    // fresh nonce each call
//   auto back = layer->unprotect(blob);   // throws for a foreign or damaged blob
//
// The Linux layer encrypts with AES-256-GCM under a 256-bit key of the user's
// own, held in a file of mode 0600 in the user's data folder (never beside the
// settings file, so a copy of the settings folder does not carry the key). The
// key file is made the first time it is needed, by one process only: it appears
// under its name complete, or not at all.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qh::platform {

using Blob = std::vector<uint8_t>;

// What a layer throws; the text names the cause, never the data.
class DataProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Readies the layer (for the key file: loads it, making it when missing).
  // Throws DataProtectionError with the reason when the layer cannot be used.
  virtual void probe() = 0;
  // What provides the protection, for messages ("the key file /home/...").
  virtual std::string component() const = 0;
  // Both throw DataProtectionError; they probe first when probe() has not run.
  virtual Blob protect(std::span<const uint8_t> data) = 0;
  virtual Blob unprotect(std::span<const uint8_t> blob) = 0;
};

// The user's home folder: $HOME when set and not empty, else the password
// database's entry, else ".".
std::string home_folder();

// Where the key file lives by default: $XDG_DATA_HOME/Quillhaven (an absolute
// XDG_DATA_HOME), else ~/.local/share/Quillhaven; the file "data_protection.key".
std::string default_key_file();

// AES-256-GCM under the key held in `key_file`. A blob is a version byte (1),
// a 12-byte random nonce, the ciphertext and the 16-byte tag; the version byte
// is authenticated too.
class KeyFileDataProtection final : public DataProtection {
 public:
  static constexpr size_t KEY_BYTES = 32;
  static constexpr size_t NONCE_BYTES = 12;
  static constexpr size_t TAG_BYTES = 16;
  static constexpr uint8_t BLOB_VERSION = 1;

  // An empty path means default_key_file(), read when the key is first needed.
  explicit KeyFileDataProtection(std::string key_file = {});

  void probe() override;
  std::string component() const override;
  Blob protect(std::span<const uint8_t> data) override;
  Blob unprotect(std::span<const uint8_t> blob) override;

  // The key file's path (default_key_file() when none was given).
  std::string key_file() const;

 private:
  using Key = std::vector<uint8_t>;
  const Key& key();

  std::string key_file_;
  mutable std::mutex mu_;
  std::optional<Key> key_;  // loaded once, then only read
};

// The layer of this process: a KeyFileDataProtection at default_key_file().
std::shared_ptr<DataProtection> default_data_protection();

}  // namespace qh::platform
