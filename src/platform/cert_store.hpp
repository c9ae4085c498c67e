#pragma once
// Certificate stores: the named collections of trusted certificates that the
// process's TLS trust anchors come from.
//
// Two stores are read, "CA" (intermediate authorities) then "ROOT" (root
// authorities). On Linux "ROOT" holds the certificates of the system CA bundle
// (the file OpenSSL reads by default, or $SSL_CERT_FILE) and "CA" is empty.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qh::platform {

inline constexpr const char* kEncodingX509 = "x509_asn";
inline constexpr const char* kEncodingPkcs7 = "pkcs_7_asn";
inline constexpr const char* kStoreCa = "CA";
inline constexpr const char* kStoreRoot = "ROOT";

// One certificate of a store.
struct CertStoreEntry {
  std::vector<uint8_t> encoded;  // DER for X.509 entries
  std::string encoding;          // kEncodingX509, kEncodingPkcs7, ...
  // Trusted for every purpose when absent; otherwise for these purpose OIDs only.
  std::optional<std::vector<std::string>> purposes;
};

// A store that cannot be opened or enumerated.
class CertStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CertStore {
 public:
  virtual ~CertStore() = default;
  // False on a system without named certificate stores.
  virtual bool available() const = 0;
  // The entries of one store in enumeration order. Throws CertStoreError.
  virtual std::vector<CertStoreEntry> enumerate(const std::string& store_name) const = 0;
};

// The stores of this system, read on each enumerate().
class SystemCertStore final : public CertStore {
 public:
  // `bundle_path` overrides where "ROOT" is read from (empty: the default).
  explicit SystemCertStore(std::string bundle_path = {});
  bool available() const override { return true; }
  std::vector<CertStoreEntry> enumerate(const std::string& store_name) const override;
  // The file that "ROOT" is read from.
  std::string bundle_path() const;

 private:
  std::string bundle_path_;
};

CertStore& system_cert_store();

// Reads every certificate of a PEM file ("CERTIFICATE" and "TRUSTED
// CERTIFICATE" blocks; the trust settings of the latter become purposes).
// Throws CertStoreError when the file cannot be read or holds a damaged block.
std::vector<CertStoreEntry> read_pem_bundle(const std::string& path);

}  // namespace qh::platform
