#include "support/test_ca.hpp"

#include <fstream>
#include <stdexcept>

namespace qh::support {

namespace {
void must(const std::vector<std::string>& argv) {
  std::string out;
  if (run_command(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
}
}  // namespace

TestCa::TestCa(const std::vector<std::string>& dns_names) {
  ca_cert_ = dir_.file("ca.pem");
  std::string ca_key = dir_.file("ca.key");
  server_key_ = dir_.file("server.key");
  server_cert_ = dir_.file("server.pem");
  std::string csr = dir_.file("server.csr");
  std::string ext = dir_.file("server.ext");

  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        ca_key, "-out", ca_cert_, "-days", "2", "-subj", "/CN=Quillhaven Test CA"});
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server_key_,
        "-out", csr, "-subj", "/CN=" + (dns_names.empty() ? "localhost" : dns_names[0])});
  {
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\nsubjectAltName=";
    for (size_t i = 0; i < dns_names.size(); ++i) f << "DNS:" << dns_names[i] << ",";
    f << "IP:127.0.0.1\n";
  }
  must({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert_, "-CAkey", ca_key, "-CAcreateserial", "-out",
        server_cert_, "-days", "2", "-extfile", ext});
}

}  // namespace qh::support
