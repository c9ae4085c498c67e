// The package signer: a detached CMS signature checked against the publisher
// root, then the package's version from dpkg-deb.
#include "update/signer.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace qh::update {

namespace {

// Accepts a package only when a detached signature beside it was made by one signer whose
// certificate chains to a given root and allows code signing. The signer's subject is read first
// and the package's version second, and the pair is returned; failures along the way, exceptions
// included, end as an empty result. The last function then compares both halves with the expected
// signer and version. The OpenSSL objects are held by owning pointers, so the many early returns
// release them.
constexpr size_t kMaxSignatureBytes = 64 * 1024;
// Has to match the suffix under which the downloader stores the signature.
constexpr const char* kSignatureSuffix = ".p7s";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the certificates along with the stack, for a stack that holds its own references; the next
// function frees the stack alone, for borrowed certificates.
void free_cert_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
void free_cert_refs(STACK_OF(X509) * s) { sk_X509_free(s); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), decltype(&free_cert_stack)>;

// The signature file, whole, when it is no larger than the bound.
std::optional<std::string> read_signature(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Tested after each piece, so an oversized file is given up at most one buffer past the bound.
    // A file of exactly 65536 bytes still passes.
    if (data.size() > kMaxSignatureBytes) return std::nullopt;
  }
  return data;
}

// "CN=..., O=..., L=..., C=...": the name's attributes, most specific first.
std::optional<std::string> render_subject(X509_NAME* name) {
  std::string out;
  // Names are usually encoded from the general to the specific, so walking backwards turns C, O,
  // CN into "CN=..., O=..., C=...". The result is compared as text later, so order and separators
  // must not change.
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const char* key = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // An attribute that has no known short name or cannot be converted voids the whole subject,
    // rather than leaving a gap in it.
    if (!key || len < 0) {
      OPENSSL_free(utf8);
      return std::nullopt;
    }
    if (!out.empty()) out += ", ";
    out += key;
    out += "=";
    out.append(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace

PackageSigner::PackageSigner() : PackageSigner(PUBLISHER_ROOT_PEM, platform::ToolTable{}) {}

PackageSigner::PackageSigner(std::string root_pem, platform::ToolTable tools, double version_limit_s)
    : root_pem_(std::move(root_pem)), tools_(std::move(tools)), version_limit_s_(version_limit_s) {}

std::optional<std::string> PackageSigner::verified_subject(const std::string& path) const {
  // OpenSSL keeps its errors in a queue per thread. Declared first, this object is destroyed last
  // and empties the queue on every way out, so later OpenSSL calls on the thread do not meet stale
  // errors.
  struct ErrorsCleared {
    ~ErrorsCleared() { ERR_clear_error(); }
  } cleared;
  const std::optional<std::string> der = read_signature(path + kSignatureSuffix);
  if (!der) return std::nullopt;
  BioPtr der_bio(BIO_new_mem_buf(der->data(), static_cast<int>(der->size())));
  CmsPtr cms(der_bio ? d2i_CMS_bio(der_bio.get(), nullptr) : nullptr);
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return std::nullopt;
  // A signature with embedded content speaks for those bytes, not for the package file beside it.
  if (!CMS_is_detached(cms.get())) return std::nullopt;

  // The one trust anchor: the publisher root.
  BioPtr root_bio(BIO_new_mem_buf(root_pem_.data(), static_cast<int>(root_pem_.size())));
  X509Ptr root(root_bio ? PEM_read_bio_X509(root_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  StorePtr store(X509_STORE_new());
  // The store takes its own reference to the root, so both pointers may free theirs.
  if (!root || !store || X509_STORE_add_cert(store.get(), root.get()) != 1) return std::nullopt;

  // Exactly one signer, whose signature over the package's bytes holds. The
  // certificate is checked below, by our own rules.
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return std::nullopt;
  BioPtr content(BIO_new_file(path.c_str(), "rb"));
  if (!content) return std::nullopt;
  // Binary mode keeps line endings from being translated before hashing. No extra certificates are
  // passed, so the signer's own must be inside the signature.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOCRL) != 1) {
    return std::nullopt;
  }
  // The signers are known only after a successful CMS_verify, and they still belong to cms, so
  // only the stack is freed.
  std::unique_ptr<STACK_OF(X509), decltype(&free_cert_refs)> signers(CMS_get0_signers(cms.get()), free_cert_refs);
  if (!signers || sk_X509_num(signers.get()) != 1) return std::nullopt;
  X509* signer = sk_X509_value(signers.get(), 0);

  // The chain to the publisher root, at the current time (there is no
  // timestamp: an expired certificate is refused).
  CertStackPtr untrusted(CMS_get1_certs(cms.get()), free_cert_stack);
  // Certificates from the signature may fill in the chain but cannot anchor it. The context uses
  // the store and the stack without owning them, so it is declared after them and destroyed before
  // them.
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get()) != 1) return std::nullopt;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  // Without partial chains, the path must run up to a self-signed root in the store.
  X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) return std::nullopt;

  // The code-signing usage, required by name (OpenSSL has no such purpose).
  if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE)) return std::nullopt;
  // When the extension is absent, OpenSSL reports every usage bit as set, so the presence test
  // above has to come first.
  if (!(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) return std::nullopt;
  return render_subject(X509_get_subject_name(signer));
}

std::optional<std::string> PackageSigner::package_version(const std::string& path) const {
  // The fixed locale and search path keep the caller's environment from shaping the output.
  const platform::ChildResult r =
      platform::run_child({tools_.path(platform::Tool::dpkg_deb), "--field", path, "Version"},
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, version_limit_s_);
  // Cut-off output could pass for a shorter version, so it counts as none.
  if (!r.started || r.timed_out || r.out_truncated) return std::nullopt;
  return single_line(r.out);
}

SignerResult PackageSigner::operator()(const std::string& path) const {
  try {
    // The signature comes first, so dpkg-deb is not started on a package that fails it.
    std::optional<std::string> subject = verified_subject(path);
    if (!subject) return std::nullopt;
    std::optional<std::string> version = package_version(path);
    if (!version) return std::nullopt;
    return std::make_pair(std::move(*subject), std::move(*version));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> single_line(const std::string& output) {
  std::vector<std::string> lines;
  size_t i = 0;
  // For "1.2\n" the first pass stores "1.2" and moves i to 4, the size; the second finds an empty
  // rest and stops. Blank lines are skipped, but two lines with text give none.
  while (i <= output.size()) {
    size_t end = output.find_first_of("\r\n", i);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(i, end - i);
    const auto first = line.find_first_not_of(" \t\f\v");
    if (first != std::string::npos) {
      const auto last = line.find_last_not_of(" \t\f\v");
      lines.push_back(line.substr(first, last - first + 1));
    }
    if (end == output.size()) break;
    // A CR LF pair counts as one break.
    i = end + ((output[end] == '\r' && end + 1 < output.size() && output[end + 1] == '\n') ? 2 : 1);
  }
  if (lines.size() != 1) return std::nullopt;
  return lines[0];
}

SignerResult package_signer(const std::string& path) { return PackageSigner{}(path); }

bool signature_ok(const std::string& path, const std::string& expected_version, const Signer& signer) {
  const SignerResult found = signer(path);
  if (!found) return false;
  if (found->first != _EXPECTED_SIGNER) return false;
  // Compared as exact text, so "1.2" does not match "1.2.0", and a validly signed package of
  // another version is refused.
  return found->second == expected_version;
}

}  // namespace qh::update
