#pragma once
// A throw-away certificate authority and server certificate made with the
// openssl command, for TLS tests.
#include "support/net.hpp"

#include <string>
#include <vector>

namespace qh::support {

class TestCa {
 public:
  // Creates a CA and a server certificate for the given DNS names (and
  // 127.0.0.1 as an IP address). Throws std::runtime_error when openssl fails.
  explicit TestCa(const std::vector<std::string>& dns_names = {"localhost"});
  const std::string& ca_cert() const { return ca_cert_; }          // PEM file path
  const std::string& server_cert() const { return server_cert_; }  // PEM file path
  const std::string& server_key() const { return server_key_; }    // PEM file path
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string ca_cert_, server_cert_, server_key_;
};

}  // namespace qh::support
