/*
 * Makes short-lived test certificates with chosen validity dates by running the openssl command
 * and reading back the files it writes. make_dated_cert writes a small CA configuration, creates a
 * key and a request, lets the key sign its own request and converts the result to DER. A command
 * that fails or a file that cannot be opened throws, so a test stops at the cause.
 */
#pragma once
// Certificates for the TLS trust tests, made with the openssl command.
#include "aio/types.hpp"
#include "support/net.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qh::test {

inline void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (support::run_command(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
}

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  // Stream buffer iterators copy raw bytes; formatted reading would skip those that look like
  // white space.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The DER bytes of a PEM certificate file.
inline Bytes pem_to_der(const std::string& pem_path) {
  std::string der_path = pem_path + ".der";
  openssl({"x509", "-in", pem_path, "-outform", "DER", "-out", der_path});
  return read_file(der_path);
}

struct DatedCert {
  std::string pem;
  std::string key;
  Bytes der;
};

// A self-signed certificate "CN=<name>" valid from `start` to `end` (openssl
// dates, "YYYYMMDDHHMMSSZ"), made in `dir`. `v3_ca`: with CA extensions
// (version 3); otherwise a version 1 certificate.
inline DatedCert make_dated_cert(const std::string& dir, const std::string& name, const std::string& start,
                                 const std::string& end, bool v3_ca = true) {
  // Every file is named after `name`, so two certificates in one folder need different names.
  std::string base = dir + "/" + name;
  std::string cnf = base + ".cnf";
  {
    // The block closes the stream, so the configuration is on disk before openssl reads it.
    std::ofstream f(cnf);
    f << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << base << ".index\nnew_certs_dir = " << dir << "\nserial = " << base
      << ".serial\ndefault_md = sha256\npolicy = p\nemail_in_dn = no\n"
      << "unique_subject = no\n[p]\ncommonName = supplied\n"
      << "[v3]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      << "subjectKeyIdentifier = hash\n";
  }
  // `openssl ca` expects its database and serial files to exist; an empty database is a valid
  // start.
  std::ofstream(base + ".index").close();
  std::ofstream(base + ".serial") << "1000\n";
  DatedCert c{base + ".pem", base + ".key", {}};
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key, "-out",
           base + ".csr", "-subj", "/CN=" + name});
  // `ca` is used because it accepts explicit start and end dates, including past ones.
  std::vector<std::string> args{"ca",       "-batch", "-notext", "-config",     cnf,          "-selfsign",
                                "-keyfile", c.key,    "-in",     base + ".csr", "-startdate", start,
                                "-enddate", end,      "-out",    c.pem};
  if (v3_ca) args.insert(args.end(), {"-extensions", "v3"});
  openssl(args);
  c.der = pem_to_der(c.pem);
  return c;
}

}  // namespace qh::test
