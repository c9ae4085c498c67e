#pragma once
// A throw-away certificate authority and server certificate made with the
// openssl command, for TLS tests.
#include "support/net.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qh::support {

// A certificate with its key (PEM file paths).
struct CertAndKey {
  std::string cert, key;
};

// Code-signing certificates for package signatures, all with the subject
// C=FR, L=Lyon, O=Quillhaven, CN=Quillhaven.
struct CodeSigningCerts {
  CertAndKey signer;           // by the test CA, code-signing usage, valid now
  CertAndKey expired;          // the same, expired
  CertAndKey without_usage;    // by the test CA, e-mail protection usage only
  CertAndKey other_ca_signer;  // code signing, by a second CA
  std::string other_ca_cert;   // that second CA (PEM file path)
};

class TestCa {
 public:
  // Creates a CA and a server certificate for the given DNS names (and
  // 127.0.0.1 as an IP address). Throws std::runtime_error when openssl fails.
  explicit TestCa(const std::vector<std::string>& dns_names = {"localhost"});
  const std::string& ca_cert() const { return ca_cert_; }          // PEM file path
  const std::string& server_cert() const { return server_cert_; }  // PEM file path
  const std::string& server_key() const { return server_key_; }    // PEM file path
  const std::string& dir() const { return dir_.path(); }
  // The CA certificate's PEM text.
  std::string ca_pem() const;
  // Made on first use (openssl ca), then kept.
  const CodeSigningCerts& code_signing() const;

 private:
  TempDir dir_;
  std::string ca_cert_, ca_key_, server_cert_, server_key_;
  mutable std::unique_ptr<CodeSigningCerts> code_signing_;
};

}  // namespace qh::support
