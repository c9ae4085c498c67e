/*
 * Builds the TLS context that client connections use to verify servers, and keeps one shared copy
 * of it. The cache first asks the certificate store: entries are filtered by encoding, purpose and
 * expiry, their DER bytes are joined in one buffer, and that buffer is parsed into the context's
 * OpenSSL store. A failure on that path is logged at INFO and the default context maker is used in
 * its place.
 */
#include "infra/trust_store.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "infra/cert_validity.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace qh::infra {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("trust_store");
  return l;
}

SslContextPtr new_verifying_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

bool usable_for_server_auth(const platform::CertStoreEntry& entry) {
  if (entry.encoding != platform::kEncodingX509) return false;
  if (!entry.purposes) return true;  // trusted for every purpose
  // A list that is present but empty finds nothing and refuses the entry; only an absent list
  // means no limit.
  return std::find(entry.purposes->begin(), entry.purposes->end(), kServerAuthOid) != entry.purposes->end();
}

// Loads DER certificates joined end to end as the context's trust anchors.
void load_der_anchors(asio::ssl::context& ctx, const Bytes& anchors) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  const unsigned char* p = anchors.data();
  const unsigned char* end = anchors.data() + anchors.size();
  while (p < end) {
    // d2i_X509 moves p past the certificate it parsed, which is what advances the loop: with
    // certificates of 900 and 1100 bytes, p stands at 0, 900, then 2000, the end.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (!cert) {
      // OpenSSL keeps its errors in a queue per thread; entries left here could be taken for the
      // failure of a later call on this thread.
      ERR_clear_error();
      throw TlsError("cannot load the trust anchors");
    }
    // A certificate already present is accepted (OpenSSL ignores the duplicate).
    int ok = X509_STORE_add_cert(store, cert);
    // The store takes its own reference when it adds a certificate, so this one is released
    // whether or not the add worked.
    X509_free(cert);
    if (!ok) {
      ERR_clear_error();
      throw TlsError("cannot load the trust anchors");
    }
  }
}

}  // namespace

SslContextPtr default_client_context() {
  auto ctx = new_verifying_context();
  ctx->set_default_verify_paths();
  return ctx;
}

SslContextPtr _windows_context(const platform::CertStore& store) {
  auto ctx = new_verifying_context();
  Bytes anchors;
  size_t kept = 0, skipped = 0;
  for (const char* name : {platform::kStoreCa, platform::kStoreRoot}) {
    for (const auto& entry : store.enumerate(name)) {
      if (!usable_for_server_auth(entry)) continue;
      if (is_expired(entry.encoded)) {
        ++skipped;
        continue;
      }
      anchors.insert(anchors.end(), entry.encoded.begin(), entry.encoded.end());
      ++kept;
    }
  }
  // An empty buffer would load without error and give a context that trusts no server; the throw
  // makes get() turn to the default context.
  if (kept == 0) throw TlsError(kNoUsableCertificate);
  load_der_anchors(*ctx, anchors);
  if (skipped > 0) {
    logger()->info("[tls] {} certificat(s) expire(s) ecarte(s) des magasins Windows ({} conserve(s))", skipped, kept);
  }
  return ctx;
}

ClientContextCache::ClientContextCache(const platform::CertStore& store, Factory make_default)
    : store_(store), make_default_(std::move(make_default)) {}

SslContextPtr ClientContextCache::get() {
  // Held during the whole build, so threads that arrive meanwhile wait and then receive the same
  // context.
  std::lock_guard guard(_lock);
  if (_context) return _context;
  SslContextPtr ctx;
  if (store_.available()) {
    try {
      ctx = _windows_context(store_);
    } catch (const std::exception& e) {
      logger()->info("[tls] magasins Windows illisibles ({}) : contexte par defaut", aio::short_type_name(typeid(e)));
    } catch (...) {
      logger()->info("[tls] magasins Windows illisibles ({}) : contexte par defaut", "exception");
    }
  }
  if (!ctx) ctx = make_default_();  // its failure reaches the caller; nothing is cached
  _context = ctx;
  return ctx;
}

SslContextPtr client_context() {
  static ClientContextCache cache(platform::system_cert_store());
  return cache.get();
}

}  // namespace qh::infra
