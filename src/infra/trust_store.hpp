#pragma once
// The one client TLS context of the process.
//
// Built once, on first use, from the system certificate stores ("CA" then
// "ROOT") less their expired certificates; when that fails in any way, the
// platform's default verifying context is used instead. Either way the context
// requires a verified server certificate; the host name is checked per
// connection (aio::Stream::start_tls_client sets SNI and the name check).
// The built context is shared read-only: callers never change it.
#include "aio/types.hpp"
#include "platform/cert_store.hpp"

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qh::infra {

using SslContextPtr = std::shared_ptr<asio::ssl::context>;

// A failure of the TLS set-up itself (no usable certificate, anchors that do
// not load).
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kServerAuthOid = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* kNoUsableCertificate = "aucun certificat de confiance utilisable";

// The shared client context. Safe from any thread; every call returns the same
// object. Throws only when even the default verifying context cannot be made
// (nothing is cached then, and the next call tries again).
SslContextPtr client_context();

// The platform's default verifying client context (system trust paths).
SslContextPtr default_client_context();

// A new client context trusting the usable certificates of `store`. Throws
// TlsError(kNoUsableCertificate) when none is kept, CertStoreError when a store
// cannot be read, TlsError when the anchors do not load.
SslContextPtr _windows_context(const platform::CertStore& store);

// The build-once cache behind client_context(), with its store and default
// context maker given (tests build their own).
class ClientContextCache {
 public:
  using Factory = std::function<SslContextPtr()>;
  explicit ClientContextCache(const platform::CertStore& store, Factory make_default = default_client_context);
  SslContextPtr get();

 private:
  const platform::CertStore& store_;
  Factory make_default_;
  std::mutex _lock;
  SslContextPtr _context;
};

}  // namespace qh::infra
