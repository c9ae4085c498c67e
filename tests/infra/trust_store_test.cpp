/*
 * Fills fake certificate stores with generated certificates, builds TLS client contexts from them,
 * and checks which anchors end up trusted, what is logged and when a default context takes over.
 * Most store tests read the anchors back out of OpenSSL as DER bytes, so they need no handshake.
 * The cache tests compare context pointers and count store reads to tell a reuse from a rebuild.
 * The connection tests then use such contexts against a local TLS server on loopback.
 */
#include "infra/trust_store.hpp"

#include "aio/stream.hpp"
#include "aio/task.hpp"
#include "cert_test_util.hpp"
#include "support/fake_cert_store.hpp"
#include "support/log_capture.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <barrier>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace qh::infra {
namespace {

using platform::CertStoreEntry;
using spdlog::level::info;
using support::FakeCertStore;

// The default nullopt means no purpose restriction, so the certificate is usable. An empty list is
// different: it names no purpose at all, and such an entry is passed over.
CertStoreEntry x509(const Bytes& der, std::optional<std::vector<std::string>> purposes = std::nullopt) {
  return CertStoreEntry{der, platform::kEncodingX509, std::move(purposes)};
}

// The DER bytes of every certificate the context trusts.
std::vector<Bytes> trusted(asio::ssl::context& ctx) {
  std::vector<Bytes> out;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  // A get0 call lends its result: the stack and its objects still belong to the store and must not
  // be freed here.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    // A store can also hold CRLs, for which this pointer is null.
    if (!x) continue;
    // Starting from null makes i2d_X509 allocate the buffer itself, hence the OPENSSL_free once
    // the bytes are copied.
    unsigned char* buf = nullptr;
    int len = i2d_X509(x, &buf);
    out.emplace_back(buf, buf + len);
    OPENSSL_free(buf);
  }
  return out;
}

// Certificates shared by the tests of this file (openssl takes a while).
class TrustStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because both certificates are generated inside it; teardown
    // deletes it last.
    dir_ = new support::TempDir();
    valid_ = new test::DatedCert(test::make_dated_cert(dir_->path(), "valid", "20200101000000Z", "20600101000000Z"));
    expired_ =
        new test::DatedCert(test::make_dated_cert(dir_->path(), "expired", "20100101000000Z", "20200101000000Z"));
  }
  static void TearDownTestSuite() {
    delete valid_;
    delete expired_;
    delete dir_;
  }
  // Static members let the captureless lambdas in the fallback table below use the certificates.
  static support::TempDir* dir_;
  static test::DatedCert* valid_;
  static test::DatedCert* expired_;
};
support::TempDir* TrustStoreTest::dir_;
test::DatedCert* TrustStoreTest::valid_;
test::DatedCert* TrustStoreTest::expired_;

TEST_F(TrustStoreTest, ExpiredCertificatesAreLeftOut) {
  FakeCertStore store;
  store.add("CA", x509(expired_->der));
  store.add("ROOT", x509(valid_->der));
  support::LogCapture logs;
  auto ctx = _windows_context(store);
  EXPECT_EQ(trusted(*ctx), std::vector<Bytes>{valid_->der});
  // Masked because the mode is a set of flags; only the peer bit matters here.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_TRUE(logs.contains(info, "[tls] 1 certificat(s) expire(s) ecarte(s) des magasins Windows (1 conserve(s))"))
      << logs.dump();
}

TEST_F(TrustStoreTest, CountsEveryEntryAndLogsOnlyWhenSomethingWasSkipped) {
  {
    FakeCertStore store;
    for (int i = 0; i < 3; ++i) store.add("CA", x509(expired_->der));
    for (int i = 0; i < 125; ++i) store.add("CA", x509(valid_->der));
    for (int i = 0; i < 125; ++i) store.add("ROOT", x509(valid_->der));  // duplicates count each time
    support::LogCapture logs;
    _windows_context(store);
    // 125 + 125 = 250 kept, although all are the same certificate: the figure counts store
    // entries, not distinct anchors. The 3 expired ones share a single summary line.
    EXPECT_EQ(logs.count(info, "[tls] 3 certificat(s) expire(s) ecarte(s) des magasins Windows (250 conserve(s))"), 1u)
        << logs.dump();
  }
  {
    FakeCertStore store;
    store.add("ROOT", x509(valid_->der));
    support::LogCapture logs;
    _windows_context(store);
    EXPECT_FALSE(logs.contains_text("[tls]")) << logs.dump();
  }
}

TEST_F(TrustStoreTest, PassesOverOtherEncodingsAndPurposes) {
  FakeCertStore store;
  // The bytes are those of the valid certificate, so only the declared encoding can rule this
  // entry out.
  store.add("CA", CertStoreEntry{valid_->der, platform::kEncodingPkcs7, std::nullopt});
  store.add("ROOT", x509(valid_->der, std::vector<std::string>{"1.3.6.1.5.5.7.3.3"}));  // code signing only
  store.add("ROOT", x509(valid_->der, std::vector<std::string>{}));
  support::LogCapture logs;
  try {
    _windows_context(store);
    // Reached only if no exception came; FAIL also returns from the test.
    FAIL() << "built a context without a usable certificate";
  } catch (const TlsError& e) {
    EXPECT_STREQ(e.what(), kNoUsableCertificate);
  }
  EXPECT_FALSE(logs.contains_text("[tls]"));  // nothing counted as skipped

  // The three unusable entries stay in the store. Of the two added, both list server
  // authentication among their purposes, so only the date separates them: the log says 1 expired
  // and 1 kept, and the earlier three appear in neither figure.
  store.add("ROOT", x509(expired_->der, std::vector<std::string>{"1.3.6.1.5.5.7.3.3", kServerAuthOid}));
  store.add("ROOT", x509(valid_->der, std::vector<std::string>{"1.3.6.1.5.5.7.3.2", kServerAuthOid}));
  auto ctx = _windows_context(store);
  EXPECT_EQ(trusted(*ctx), std::vector<Bytes>{valid_->der});
  EXPECT_TRUE(logs.contains(info, "[tls] 1 certificat(s) expire(s) ecarte(s) des magasins Windows (1 conserve(s))"));
}

TEST_F(TrustStoreTest, FallsBackToTheDefaultContextOnEveryFailure) {
  // `type` is the error name expected between the parentheses of the log line.
  struct Case {
    const char* what;
    std::function<void(FakeCertStore&)> fill;
    const char* type;
  };
  const Case cases[] = {
      {"all expired", [](FakeCertStore& s) { s.add("ROOT", x509(expired_->der)); }, "TlsError"},
      {"empty stores", [](FakeCertStore&) {}, "TlsError"},
      {"unreadable store", [](FakeCertStore& s) { s.fail("ROOT"); }, "CertStoreError"},
      {"anchors that do not load",
       [](FakeCertStore& s) {
         // The outer header is consistent, a SEQUENCE of length 3 followed by three bytes, but the
         // content is no certificate. The store itself was read, so the expected error is TlsError
         // and not CertStoreError.
         s.add("ROOT", x509(Bytes{0x30, 0x03, 1, 2, 3}));
       },
       "TlsError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCertStore store;
    c.fill(store);
    int defaults = 0;
    // Keeps the pointer the factory returned, so the test can show that get() hands out that very
    // context and not an equivalent one.
    SslContextPtr made;
    ClientContextCache cache(store, [&] {
      ++defaults;
      return made = default_client_context();
    });
    support::LogCapture logs;
    auto first = cache.get();
    EXPECT_EQ(first, made);
    EXPECT_TRUE(
        logs.contains(info, std::string("[tls] magasins Windows illisibles (") + c.type + ") : contexte par defaut"))
        << logs.dump();
    // A baseline taken after the first get(); the later calls must not raise it, whatever number
    // of reads the case needed.
    int enumerations = store.enumerations();
    EXPECT_EQ(cache.get(), first);  // cached: the stores are not read again
    EXPECT_EQ(cache.get(), first);
    EXPECT_EQ(store.enumerations(), enumerations);
    EXPECT_EQ(defaults, 1);
    EXPECT_EQ(logs.count(info, "[tls]"), 1u);
  }
}

TEST_F(TrustStoreTest, WithoutStoresTheDefaultContextIsUsedSilently) {
  FakeCertStore store(/*available=*/false);
  // A usable certificate is present, yet enumerations() must stay 0: availability is checked
  // before any store is read.
  store.add("ROOT", x509(valid_->der));
  int defaults = 0;
  ClientContextCache cache(store, [&] {
    ++defaults;
    return default_client_context();
  });
  support::LogCapture logs;
  auto ctx = cache.get();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(cache.get(), ctx);
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(store.enumerations(), 0);
  EXPECT_FALSE(logs.contains_text("[tls]"));
}

TEST_F(TrustStoreTest, AFailedDefaultContextIsNotCached) {
  FakeCertStore store(/*available=*/false);
  int calls = 0;
  ClientContextCache cache(store, [&]() -> SslContextPtr {
    // Call 1 throws through get(), call 2 builds, and the third get() is served from the cache, so
    // `calls` ends at 2.
    if (++calls == 1) throw std::runtime_error("no default context");
    return default_client_context();
  });
  EXPECT_THROW(cache.get(), std::runtime_error);
  auto ctx = cache.get();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(cache.get(), ctx);
  EXPECT_EQ(calls, 2);
}

TEST_F(TrustStoreTest, ConcurrentFirstCallsBuildOnce) {
  FakeCertStore store;
  store.add("ROOT", x509(valid_->der));
  ClientContextCache cache(store);
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their first get() calls overlap as
  // much as possible.
  std::barrier start(kThreads);
  // Sized up front: each thread writes only its own slot and nothing reallocates, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  std::vector<SslContextPtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = cache.get();
    });
  }
  for (auto& t : threads) t.join();
  // Eight separate builds would have given 16.
  EXPECT_EQ(store.enumerations(), 2);  // "CA" and "ROOT", once
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

TEST(ClientContext, OneSharedVerifyingContextForTheProcess) {
  std::vector<SslContextPtr> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = client_context(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(client_context(), got[0]);
  EXPECT_EQ(SSL_CTX_get_verify_mode(got[0]->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

TEST(SystemCertStore, ReadsABundleAsTheRootStore) {
  support::TempDir dir;
  auto a = test::make_dated_cert(dir.path(), "a", "20200101000000Z", "20600101000000Z");
  auto b = test::make_dated_cert(dir.path(), "b", "20100101000000Z", "20200101000000Z");
  std::string bundle = dir.file("bundle.pem");
  {
    // The inner scope closes the stream, so the whole bundle is on disk before the store reads it.
    std::ofstream f(bundle);
    f << "some text before\n";
    for (const auto& c : {a, b}) {
      auto pem = test::read_file(c.pem);
      f.write(reinterpret_cast<const char*>(pem.data()), static_cast<std::streamsize>(pem.size()));
    }
  }
  platform::SystemCertStore store(bundle);
  EXPECT_TRUE(store.available());
  EXPECT_TRUE(store.enumerate("CA").empty());
  auto root = store.enumerate("ROOT");
  // The expired certificate is listed too: enumeration does not filter by date, building the
  // context does.
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].encoded, a.der);
  EXPECT_EQ(root[1].encoded, b.der);
  EXPECT_EQ(root[0].encoding, platform::kEncodingX509);
  EXPECT_FALSE(root[0].purposes.has_value());

  // Trust settings of a "TRUSTED CERTIFICATE" block become purposes.
  std::string trusted_pem = dir.file("trusted.pem");
  test::openssl({"x509", "-in", a.pem, "-addtrust", "clientAuth", "-trustout", "-out", trusted_pem});
  auto entries = platform::read_pem_bundle(trusted_pem);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].purposes, std::vector<std::string>{"1.3.6.1.5.5.7.3.2"});

  // The context built from it keeps only the valid one.
  EXPECT_EQ(trusted(*_windows_context(store)), std::vector<Bytes>{a.der});

  // Construction and reading are both inside the assertion, so it holds whichever of them throws.
  EXPECT_THROW(platform::SystemCertStore(dir.file("missing.pem")).enumerate("ROOT"), platform::CertStoreError);
  // The temporary stream closes at the end of this statement, before the file is read back.
  std::ofstream(dir.file("damaged.pem")) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_THROW(platform::read_pem_bundle(dir.file("damaged.pem")), platform::CertStoreError);
}

// ---- a TLS connection through a context built from a store ------------------

class TlsConnectTest : public ::testing::Test {
 protected:
  TlsConnectTest() : ca_({"localhost"}), server_ctx_(asio::ssl::context::tls_server) {
    server_ctx_.use_certificate_chain_file(ca_.server_cert());
    server_ctx_.use_private_key_file(ca_.server_key(), asio::ssl::context::pem);
  }

  // Connects through `client` to a local TLS server and reads its greeting.
  // Returns "" on success, else the failure's text.
  std::string connect(asio::ssl::context& client, const std::string& host_name) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client reads back from the listener.
    auto listener = std::make_shared<aio::Listener>(io.get_executor(), "127.0.0.1", 0);
    auto server = aio::Task::spawn(io.get_executor(), "tls-server", serve(listener, &server_ctx_));
    std::string result;
    // The lambda is a coroutine that uses its captures by reference. Its closure lives until the
    // end of this full expression, and so until run() returns.
    support::run(io, [&]() -> aio::Awaitable<void> {
      try {
        aio::ConnectOptions opts;
        opts.tls = &client;
        opts.server_hostname = host_name;
        opts.timeout = 10;
        auto stream = co_await aio::open_connection("127.0.0.1", listener->port(), opts);
        auto hello = co_await stream->read_exactly(5, 10);
        if (std::string(hello.begin(), hello.end()) != "hello") result = "bad greeting";
        stream->close();
      } catch (const aio::StreamError& e) {
        // The refusal tests search for the prefix "StreamError tls", so the kind must directly
        // follow the class name.
        result = std::string("StreamError ") + aio::to_string(e.kind()) + ": " + e.what();
      }
    }());
    // The server task uses `io`, which dies with this call. It is therefore cancelled and the loop
    // run until it is done, for at most 5 s.
    listener->close();
    server.cancel();
    support::run_until(
        io, [&] { return server.done(); }, 5);
    return result;
  }

  // The coroutine keeps its own share of the listener, but `ctx` is a plain pointer and must
  // outlive the task; here it points to a fixture member.
  static aio::Awaitable<void> serve(std::shared_ptr<aio::Listener> listener, asio::ssl::context* ctx) {
    auto stream = co_await listener->accept();
    try {
      co_await stream->start_tls_server(*ctx, 10);
      static const std::string hello = "hello";
      stream->write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      co_await stream->read_some(16, 10);  // until the client closes
    } catch (const aio::StreamError&) {
    }
    stream->abort();
  }

  support::TestCa ca_;
  asio::ssl::context server_ctx_;
};

TEST_F(TlsConnectTest, TrustedCaAndRightHostNameConnect) {
  FakeCertStore store;
  store.add("ROOT", x509(test::pem_to_der(ca_.ca_cert())));
  auto ctx = _windows_context(store);
  EXPECT_EQ(connect(*ctx, "localhost"), "");
}

TEST_F(TlsConnectTest, WrongHostNameIsRefused) {
  FakeCertStore store;
  store.add("ROOT", x509(test::pem_to_der(ca_.ca_cert())));
  auto ctx = _windows_context(store);
  // The CA is trusted here, so only the name can cause the refusal.
  auto err = connect(*ctx, "wrong.example");
  EXPECT_NE(err.find("StreamError tls"), std::string::npos) << err;
}

TEST_F(TlsConnectTest, UntrustedCaIsRefused) {
  // A second CA for the same host name: the name matches and only the chain fails.
  support::TestCa other({"localhost"});
  FakeCertStore store;
  store.add("ROOT", x509(test::pem_to_der(other.ca_cert())));
  auto ctx = _windows_context(store);
  auto err = connect(*ctx, "localhost");
  EXPECT_NE(err.find("StreamError tls"), std::string::npos) << err;
}

TEST_F(TlsConnectTest, DefaultContextDoesNotTrustATestCa) {
  auto ctx = default_client_context();
  auto err = connect(*ctx, "localhost");
  EXPECT_NE(err.find("StreamError tls"), std::string::npos) << err;
}

}  // namespace
}  // namespace qh::infra
