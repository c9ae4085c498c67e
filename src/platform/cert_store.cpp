/*
 * Turns a PEM bundle on disk into the entries of the "ROOT" store. enumerate() settles the
 * bundle's path, then read_pem_bundle() decodes it block by block into DER plus the purposes that
 * the block allows. Nothing is cached, so each call reads the file again. OpenSSL's error queue
 * tells the end of the file from a damaged block, so it is cleared around the loop.
 */
#include "platform/cert_store.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

namespace qh::platform {

namespace {

constexpr const char* kServerAuthOid = "1.3.6.1.5.5.7.3.1";
constexpr const char* kAnyPurposeOid = "2.5.29.37.0";

// Dotted-decimal text of an OID: the last argument of 1 rules out a name, as the results are
// compared with the constants above. Text longer than 127 characters gives an empty string.
std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// A null stack, as for a certificate without such settings, gives an empty list.
std::vector<std::string> oids(STACK_OF(ASN1_OBJECT) * objs) {
  std::vector<std::string> out;
  for (int i = 0; objs && i < sk_ASN1_OBJECT_num(objs); ++i) out.push_back(oid_text(sk_ASN1_OBJECT_value(objs, i)));
  return out;
}

// The trust settings of a "TRUSTED CERTIFICATE" block as purposes: its trusted
// uses when it lists any; none when server authentication is rejected; every
// purpose otherwise (a plain "CERTIFICATE" block included).
std::optional<std::vector<std::string>> purposes_of(X509* x) {
  auto trusted = oids(X509_get0_trust_objects(x));
  if (!trusted.empty()) return trusted;
  for (const auto& oid : oids(X509_get0_reject_objects(x))) {
    if (oid == kServerAuthOid || oid == kAnyPurposeOid) return std::vector<std::string>{};
  }
  return std::nullopt;
}

}  // namespace

std::vector<CertStoreEntry> read_pem_bundle(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    throw CertStoreError("cannot open the certificate bundle " + path);
  }
  std::vector<CertStoreEntry> entries;
  // An error left by earlier work on this thread would otherwise be taken for damage after the
  // loop.
  ERR_clear_error();
  while (X509* raw = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> x(raw, X509_free);
    CertStoreEntry entry;
    entry.encoding = kEncodingX509;
    // The first call only measures. The second writes and moves `out` past the end, hence the copy
    // of the pointer. The DER leaves out the trust settings, so the purposes are read from `x`
    // apart.
    int len = i2d_X509(x.get(), nullptr);
    if (len <= 0) {
      ERR_clear_error();
      throw CertStoreError("cannot encode a certificate of " + path);
    }
    entry.encoded.resize(static_cast<size_t>(len));
    unsigned char* out = entry.encoded.data();
    i2d_X509(x.get(), &out);
    entry.purposes = purposes_of(x.get());
    entries.push_back(std::move(entry));
  }
  // The loop ends at the end of the file ("no start line"); anything else is a
  // damaged block.
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    throw CertStoreError("damaged certificate in " + path);
  }
  return entries;
}

SystemCertStore::SystemCertStore(std::string bundle_path) : bundle_path_(std::move(bundle_path)) {}

std::string SystemCertStore::bundle_path() const {
  if (!bundle_path_.empty()) return bundle_path_;
  const char* env = std::getenv(X509_get_default_cert_file_env());
  if (env && *env) return env;
  return X509_get_default_cert_file();
}

std::vector<CertStoreEntry> SystemCertStore::enumerate(const std::string& store_name) const {
  if (store_name == kStoreCa) return {};  // no intermediate store on this system
  if (store_name == kStoreRoot) return read_pem_bundle(bundle_path());
  throw CertStoreError("no certificate store named " + store_name);
}

CertStore& system_cert_store() {
  static SystemCertStore store;
  return store;
}

}  // namespace qh::platform
