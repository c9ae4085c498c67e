/*
 * Makes short-lived test certificates by running the openssl command line tool, with the files
 * kept in the folder behind dir_. The constructor creates a CA and a server certificate signed by
 * it. On its first call code_signing adds signing certificates, made by issue, and keeps them for
 * later calls. Each openssl run goes through must, so a failed step throws and the steps that
 * depend on it do not run.
 */
#include "support/test_ca.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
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
  ca_key_ = dir_.file("ca.key");
  const std::string& ca_key = ca_key_;
  server_key_ = dir_.file("server.key");
  server_cert_ = dir_.file("server.pem");
  std::string csr = dir_.file("server.csr");
  std::string ext = dir_.file("server.ext");

  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        ca_key, "-out", ca_cert_, "-days", "2", "-subj", "/CN=Quillhaven Test CA"});
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server_key_,
        "-out", csr, "-subj", "/CN=" + (dns_names.empty() ? "localhost" : dns_names[0])});
  {
    // The inner scope closes the file, and so flushes it, before openssl reads it.
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\nsubjectAltName=";
    // Each name brings its own comma and the address ends the list, so an empty dns_names still
    // gives a valid entry.
    for (size_t i = 0; i < dns_names.size(); ++i) f << "DNS:" << dns_names[i] << ",";
    f << "IP:127.0.0.1\n";
  }
  must({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert_, "-CAkey", ca_key, "-CAcreateserial", "-out",
        server_cert_, "-days", "2", "-extfile", ext});
}

std::string TestCa::ca_pem() const {
  std::ifstream f(ca_cert_);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

namespace {

// Shared by the certificates from issue, so that they differ in issuer, dates or usage and not in
// subject.
const char* const kSigningSubject = "/C=FR/L=Lyon/O=Quillhaven/CN=Quillhaven";

// A certificate issued by `ca` with the given extensions section and dates,
// through `openssl ca` (which, unlike `x509 -req`, takes a start date).
CertAndKey issue(const std::string& folder, const std::string& name, const std::string& ca_cert,
                 const std::string& ca_key, const std::string& extensions, const std::string& start,
                 const std::string& end) {
  // `openssl ca` needs an existing index and serial file. Both are named after `name`, as are the
  // outputs, so names must differ within a folder.
  const std::string db = folder + "/db-" + name;
  std::filesystem::create_directories(db + "/new");
  { std::ofstream(db + "/index.txt"); }
  { std::ofstream(db + "/serial") << "1000\n"; }
  const std::string config = db + "/ca.cnf";
  {
    std::ofstream f(config);
    // The policy demands a common name and lets the other listed fields be absent. `extensions`
    // picks one of the last two sections, codesign or mail.
    f << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << db << "/index.txt\nnew_certs_dir = " << db
      << "/new\nserial = " << db << "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
         "email_in_dn = no\n[any]\ncommonName = supplied\norganizationName = optional\n"
         "localityName = optional\ncountryName = optional\n"
         "[codesign]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\nextendedKeyUsage = codeSigning\n"
         "[mail]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
         "extendedKeyUsage = emailProtection\n";
  }
  CertAndKey out{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
  const std::string csr = db + "/req.csr";
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key,
        "-out", csr, "-subj", kSigningSubject});
  // -batch answers the prompts, -notext leaves just the PEM block in the output, and -preserveDN
  // keeps the order of the subject's fields.
  must({"openssl", "ca", "-batch", "-config", config, "-cert", ca_cert, "-keyfile", ca_key, "-in", csr, "-out",
        out.cert, "-extensions", extensions, "-startdate", start, "-enddate", end, "-notext", "-preserveDN"});
  return out;
}

}  // namespace

// The first call fills the cache without a lock, so it must not run on two threads at once. The
// cache is set after the last step, so a call that throws leaves it empty and the next one starts
// over.
const CodeSigningCerts& TestCa::code_signing() const {
  if (code_signing_) return *code_signing_;
  auto certs = std::make_unique<CodeSigningCerts>();
  const std::string folder = dir_.file("codesign");
  std::filesystem::create_directories(folder);
  // These dates apply to the issued certificates; the CAs themselves last two days from their
  // creation.
  const std::string start = "20200101000000Z", end = "20991231000000Z";
  certs->signer = issue(folder, "signer", ca_cert_, ca_key_, "codesign", start, end);
  certs->expired = issue(folder, "expired", ca_cert_, ca_key_, "codesign", start, "20210101000000Z");
  certs->without_usage = issue(folder, "mail", ca_cert_, ca_key_, "mail", start, end);
  certs->other_ca_cert = folder + "/other-ca.pem";
  const std::string other_key = folder + "/other-ca.key";
  // The second CA has the same subject as the first but another key, so a check that compares
  // issuer names alone would not tell them apart.
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        other_key, "-out", certs->other_ca_cert, "-days", "2", "-subj", "/CN=Quillhaven Test CA"});
  certs->other_ca_signer = issue(folder, "other", certs->other_ca_cert, other_key, "codesign", start, end);
  code_signing_ = std::move(certs);
  return *code_signing_;
}

}  // namespace qh::support
