/*
 * Encrypts and decrypts secrets under a key kept in a file of the user's. protect() and
 * unprotect() both start at key(), which on first use makes the folders, reads the key file or
 * creates it, and keeps the key in memory for later calls. Both walk one blob layout by offsets:
 * version at 0, nonce at 1, ciphertext at 13, and the tag in the last 16 bytes. A change to the
 * layout in one must be matched in the other.
 */
#include "platform/data_protection.hpp"

#include "platform/fd.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qh::platform {

namespace {

constexpr const char* kKeyFileName = "data_protection.key";

[[noreturn]] void fail(const std::string& what) { throw DataProtectionError(what); }

[[noreturn]] void fail_errno(const std::string& what, int err) { fail(what + ": " + std::strerror(err)); }

// The last OpenSSL error as text, for a failure of `what`.
[[noreturn]] void fail_openssl(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) fail(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  fail(what + ": " + buf);
}

// Frees the context on every way out, a throw included. `ctx` is null when the allocation failed,
// so it is tested before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `dir` and its missing parents, each new one with mode 0700.
void make_private_dirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail("not a folder: " + dir);
    return;
  }
  if (errno != ENOENT) fail_errno("cannot reach " + dir, errno);
  const std::string parent = parent_of(dir);
  // The parent comes first, as mkdir makes one level only. "/" and "." are their own parents,
  // which ends the recursion. EEXIST is accepted because another process may have made the folder
  // since the stat.
  if (parent != dir) make_private_dirs(parent);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("cannot create " + dir, errno);
}

// Reads a key file whole; nullopt when it does not exist.
std::optional<std::vector<uint8_t>> read_key_file(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link in the place of the file itself: the open then fails and
  // throws, rather than counting as a missing key.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno("cannot open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("cannot read " + path, errno);
  if (!S_ISREG(st.st_mode)) fail("not a regular file: " + path);
  std::vector<uint8_t> key(KeyFileDataProtection::KEY_BYTES);
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // One more read must find the end: a file of 31 bytes fails the first test, one of 33 the
  // second. A damaged key throws and is not replaced, since a new key could not open the blobs
  // made under the old one.
  char extra;
  if (got != key.size() || ::read(fd.get(), &extra, 1) != 0) {
    fail("the key file " + path + " is damaged (it must hold exactly " +
         std::to_string(KeyFileDataProtection::KEY_BYTES) + " bytes)");
  }
  return key;
}

// Makes a new key and publishes it at `path` in one step: the key is written
// and synced in a private temporary file (mode 0600, made with O_EXCL by
// mkstemp), which is then hard-linked to `path`. link() never replaces an
// existing file, so when two processes race, one key wins and both use it.
// Returns false when another process's key was there first.
bool create_key_file(const std::string& path) {
  std::vector<uint8_t> key(KeyFileDataProtection::KEY_BYTES);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) fail_openssl("no random bytes for a new key");
  // Made in the folder of `path`, because link() cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) fail_errno("cannot create a key file in " + parent_of(path), errno);
  // Removes the temporary name on return and on a throw. After a successful link the file lives on
  // under `path`.
  struct Unlink {
    const std::string& name;
    ~Unlink() { ::unlink(name.c_str()); }
  } unlink_tmp{tmp};
  size_t put = 0;
  while (put < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot write " + tmp, errno);
    put += static_cast<size_t>(n);
  }
  OPENSSL_cleanse(key.data(), key.size());
  // Synced before the link, so that `path` does not name a key whose bytes a crash could still
  // lose.
  if (::fsync(fd.get()) != 0) fail_errno("cannot sync " + tmp, errno);
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail_errno("cannot create " + path, errno);
  }
  // Syncs the folder so that the new name lasts too. A failure here is let pass, as the key is
  // already in place.
  Fd dir(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return ".";
}

std::string default_key_file() {
  std::string base;
  // A relative value is passed over: it would tie the key's place to the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    base = home_folder() + "/.local/share";
  }
  return base + "/Quillhaven/" + kKeyFileName;
}

KeyFileDataProtection::KeyFileDataProtection(std::string key_file) : key_file_(std::move(key_file)) {}

std::string KeyFileDataProtection::key_file() const { return key_file_.empty() ? default_key_file() : key_file_; }

std::string KeyFileDataProtection::component() const { return "the key file " + key_file(); }

void KeyFileDataProtection::probe() { key(); }

// The lock makes other threads wait while the first one loads the key. The reference stays valid
// after the lock is released, since `key_` is not assigned again once set. A failure leaves it
// empty, so the next call tries again.
const KeyFileDataProtection::Key& KeyFileDataProtection::key() {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  if (key_file_.empty()) key_file_ = default_key_file();
  make_private_dirs(parent_of(key_file_));
  auto loaded = read_key_file(key_file_);
  if (!loaded) {
    create_key_file(key_file_);  // ours or a concurrent process's: read what is there
    loaded = read_key_file(key_file_);
    if (!loaded) fail("the key file " + key_file_ + " vanished while it was being made");
  }
  key_ = std::move(*loaded);
  return *key_;
}

// GCM adds no padding, so 5 bytes of data make a blob of 1 + 12 + 5 + 16 = 34 bytes. The nonce is
// drawn anew on each call because repeating one under the same key breaks GCM.
Blob KeyFileDataProtection::protect(std::span<const uint8_t> data) {
  const Key& k = key();
  Blob blob(1 + NONCE_BYTES + data.size() + TAG_BYTES);
  blob[0] = BLOB_VERSION;
  uint8_t* nonce = blob.data() + 1;
  uint8_t* out = nonce + NONCE_BYTES;
  if (RAND_bytes(nonce, NONCE_BYTES) != 1) fail_openssl("no random bytes for a nonce");
  CipherCtx c;
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce. The update with a null output
  // takes in the version byte as authenticated data without encrypting it. The tag can be read
  // only after the final step.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, blob.data(), 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, out, &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out + data.size()) != 1) {
    fail_openssl("encryption failed");
  }
  return blob;
}

Blob KeyFileDataProtection::unprotect(std::span<const uint8_t> blob) {
  const Key& k = key();
  // At least 29 bytes, which also keeps the subtraction for `in_len` from wrapping; a blob of 34
  // gives 5.
  if (blob.size() < 1 + NONCE_BYTES + TAG_BYTES) fail("the blob is too short");
  if (blob[0] != BLOB_VERSION) fail("unknown blob version " + std::to_string(blob[0]));
  const uint8_t* nonce = blob.data() + 1;
  const uint8_t* in = nonce + NONCE_BYTES;
  const size_t in_len = blob.size() - 1 - NONCE_BYTES - TAG_BYTES;
  Blob plain(in_len);
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, in, static_cast<int>(in_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, const_cast<uint8_t*>(in + in_len)) != 1) {
    fail_openssl("decryption failed");
  }
  // The tag is checked here, after `plain` has been filled. Until then those bytes are unproven,
  // so a mismatch wipes them and throws instead of returning them.
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    fail("the blob was made under another key or is damaged");
  }
  return plain;
}

// Made on the first call and shared by its callers; the key file is not touched until the layer is
// used.
std::shared_ptr<DataProtection> default_data_protection() {
  static const auto layer = std::make_shared<KeyFileDataProtection>();
  return layer;
}

}  // namespace qh::platform
