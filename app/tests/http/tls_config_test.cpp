#include "kvo_corvane/http/tls_config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kvo_testing/temp_dir.hpp"
#include "kvo_testing/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using kvo_corvane::get_tls_config;
using kvo_corvane::load_cert_chain;
using kvo_corvane::load_private_key;
using kvo_corvane::PrivateKeyFormat;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The DER of every certificate in a PEM file, as OpenSSL's own reader sees it.
std::vector<kvo_corvane::CertificateDer> openssl_certificates(const std::string& pem) {
  std::vector<kvo_corvane::CertificateDer> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    out.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvo_testing::TempDir("kvo-tls-config");
    pki_ = new kvo_testing::TestPki(*dir_ / "pki");
    other_pki_ = new kvo_testing::TestPki(*dir_ / "other", "other test CA");
    server_ = new kvo_testing::IssuedCertificate(pki_->issue("server"));
    client_ = new kvo_testing::IssuedCertificate(pki_->issue("client"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete client_;
    delete other_pki_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    for (const char* name :
         {"KVO_SERVER_CERTIFICATE_PATH", "KVO_SERVER_PRIVATE_KEY_PATH", "KVO_CERTIFICATE_AUTHORITY_PATH"})
      ::unsetenv(name);
  }

  static fs::path write(const std::string& name, const std::string& content) {
    const auto path = *dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static void set_env(const char* name, const fs::path& path) { ::setenv(name, path.c_str(), 1); }

  static void set_valid_env() {
    set_env("KVO_SERVER_CERTIFICATE_PATH", server_->cert);
    set_env("KVO_SERVER_PRIVATE_KEY_PATH", server_->key);
    set_env("KVO_CERTIFICATE_AUTHORITY_PATH", pki_->ca_cert());
  }

  static inline kvo_testing::TempDir* dir_ = nullptr;
  static inline kvo_testing::TestPki* pki_ = nullptr;
  static inline kvo_testing::TestPki* other_pki_ = nullptr;
  static inline kvo_testing::IssuedCertificate* server_ = nullptr;
  static inline kvo_testing::IssuedCertificate* client_ = nullptr;
};

TEST_F(TlsConfigTest, CertificateChainKeepsFileOrderAndPassesOverOtherSections) {
  const std::string ca = read_text(pki_->ca_cert());
  const std::string cert = read_text(server_->cert);
  std::string crlf_cert;
  for (char c : cert) crlf_cert += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto path = write("combined.pem", "comment before\n" + cert + "between\n" + read_text(server_->key) +
                                              "-----BEGIN TRUSTED CERTIFICATE-----\nQQ==\n"
                                              "-----END TRUSTED CERTIFICATE-----\n" +
                                              crlf_cert + ca + "trailing text without line break");
  auto chain = load_cert_chain(path.string());
  ASSERT_TRUE(chain) << chain.error().message();
  const auto expected = openssl_certificates(cert + cert + ca);
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ(*chain, expected);
}

TEST_F(TlsConfigTest, CertificateReaderRefusesABrokenSectionAnywhere) {
  const std::string good = read_text(server_->cert);
  struct Case {
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN CERTIFICATE\nQQ==\n-----END CERTIFICATE-----\n",
       R"(illegal section start: "-----BEGIN CERTIFICATE\n")"},
      {good + "-----BEGIN CERTIFICATE-----\nQQ==\n", R"(section end "-----END CERTIFICATE-----" missing)"},
      {good + "-----BEGIN CERTIFICATE-----\nQQ==\n-----END CERTIFICATE----\n",
       R"(section end "-----END CERTIFICATE-----" missing)"},
      {"-----BEGIN CERTIFICATE-----\nQQ!=\n-----END CERTIFICATE-----\n", "InvalidByte(2, 33)"},
      {good + "-----BEGIN PUBLIC KEY-----\nQUJD\nRA\n-----END PUBLIC KEY-----\n", "InvalidPadding"},
      {"-----BEGIN X509 CRL-----\nQR==\n-----END X509 CRL-----\n" + good, "InvalidLastSymbol(1, 82)"},
      {"-----BEGIN CERTIFICATE-----\nQUJDR\n-----END CERTIFICATE-----\n", "InvalidLength(5)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content);
    const auto path = write("broken-" + std::to_string(i) + ".pem", cases[i].content);
    auto chain = load_cert_chain(path.string());
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message(), cases[i].error);
  }

  auto missing = load_cert_chain((*dir_ / "missing.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  for (const std::string& content : std::vector<std::string>{"", "no sections here\n", read_text(server_->key)}) {
    auto chain = load_cert_chain(write("empty.pem", content).string());
    ASSERT_TRUE(chain) << chain.error().message();
    EXPECT_TRUE(chain->empty());
  }
}

TEST_F(TlsConfigTest, KeyReaderStopsAtTheFirstKey) {
  const std::string cert = read_text(server_->cert);
  const std::string key = read_text(server_->key);
  struct Case {
    std::string content;
    std::optional<std::string> error;  // absent: a PKCS#8 key is found
  };
  const std::vector<Case> cases = {
      {cert + key + "-----BEGIN BROKEN\n", std::nullopt},
      {cert + key + "-----BEGIN CERTIFICATE-----\nQQ!=\n", std::nullopt},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nQUJD\n-----END ENCRYPTED PRIVATE KEY-----\n", "no items found"},
      {cert, "no items found"},
      {"", "no items found"},
      {"-----BEGIN CERT\r\n" + key, R"(illegal section start: "-----BEGIN CERT\r\n")"},
      {"-----BEGIN CERTIFICATE-----\nQQ==\n" + key, R"(missing section end marker: "-----END CERTIFICATE-----")"},
      {"-----BEGIN CERTIFICATE-----\nQQ!=\n-----END CERTIFICATE-----\n" + key,
       "base64 decode error: Invalid symbol 33, offset 2."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content);
    auto parsed = load_private_key(write("key-" + std::to_string(i) + ".pem", cases[i].content).string());
    if (cases[i].error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), *cases[i].error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->format, PrivateKeyFormat::Pkcs8);
    }
  }

  auto missing = load_private_key((*dir_ / "missing.key").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
}

TEST_F(TlsConfigTest, StepsRunInOrderAndTheFirstFailureWins) {
  const auto missing = *dir_ / "missing.pem";
  const auto empty = write("empty-chain.pem", "no certificates\n");
  const auto trusted_only =
      write("trusted-only.pem", "-----BEGIN TRUSTED CERTIFICATE-----\nQUJD\n-----END TRUSTED CERTIFICATE-----\n");
  const auto other_key = pki_->issue("mismatch").key;
  const auto fifo = *dir_ / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = write("huge.pem", std::string(2 * 1024 * 1024, '\n'));
  struct Case {
    const char* what;
    std::optional<fs::path> cert, key, ca;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {}, "Environment variable 'KVO_SERVER_CERTIFICATE_PATH' is not set."},
      {"chain file missing before key variable", missing, {}, {}, "No such file or directory (os error 2)"},
      {"key variable", server_->cert, {}, {}, "Environment variable 'KVO_SERVER_PRIVATE_KEY_PATH' is not set."},
      {"key file before CA variable", server_->cert, missing, {}, "I/O error: No such file or directory (os error 2)"},
      {"CA variable after both server files",
       server_->cert,
       server_->key,
       {},
       "Environment variable 'KVO_CERTIFICATE_AUTHORITY_PATH' is not set."},
      {"empty chain is checked after the CA",
       empty,
       server_->key,
       {},
       "Environment variable 'KVO_CERTIFICATE_AUTHORITY_PATH' is not set."},
      {"CA file missing", server_->cert, server_->key, missing, "No such file or directory (os error 2)"},
      {"CA without certificates", server_->cert, server_->key, trusted_only,
       "no trust anchors in the certificate authority file"},
      {"empty chain", empty, server_->key, pki_->ca_cert(), "no certificates in the server certificate chain"},
      {"key of another certificate", server_->cert, other_key, pki_->ca_cert(), "key values mismatch"},
      // Never read without end, never waited on.
      {"chain from a device", fs::path("/dev/zero"), {}, {}, "not a regular file"},
      {"key from a named pipe", server_->cert, fifo, {}, "I/O error: not a regular file"},
      {"CA file beyond the size bound", server_->cert, server_->key, huge, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.cert) set_env("KVO_SERVER_CERTIFICATE_PATH", *c.cert);
    if (c.key) set_env("KVO_SERVER_PRIVATE_KEY_PATH", *c.key);
    if (c.ca) set_env("KVO_CERTIFICATE_AUTHORITY_PATH", *c.ca);
    auto config = get_tls_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
  }
}

TEST_F(TlsConfigTest, CaCertificateThatIsNotX509FailsWithTheLibraryText) {
  set_valid_env();
  // Valid Base64, but not a DER certificate.
  const auto bogus = write("bogus-ca.pem", read_text(pki_->ca_cert()) +
                                               "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n");
  set_env("KVO_CERTIFICATE_AUTHORITY_PATH", bogus);
  auto verifier = kvo_corvane::get_client_verifier();
  ASSERT_FALSE(verifier);
  EXPECT_FALSE(verifier.error().message().empty());

  set_env("KVO_CERTIFICATE_AUTHORITY_PATH",
          write("two-cas.pem", read_text(pki_->ca_cert()) + read_text(other_pki_->ca_cert())));
  verifier = kvo_corvane::get_client_verifier();
  ASSERT_TRUE(verifier) << verifier.error().message();
  EXPECT_EQ((*verifier)->anchor_count(), 2u);
}

TEST_F(TlsConfigTest, CombinedFileAndTraditionalKeyFormatsLoad) {
  const auto combined = write("combined-chain-and-key.pem",
                              read_text(server_->cert) + read_text(pki_->ca_cert()) + read_text(server_->key));
  set_valid_env();
  set_env("KVO_SERVER_CERTIFICATE_PATH", combined);
  set_env("KVO_SERVER_PRIVATE_KEY_PATH", combined);
  auto config = get_tls_config();
  EXPECT_TRUE(config) << config.error().message();

  // SEC1 ("EC PRIVATE KEY") and PKCS#1 ("RSA PRIVATE KEY") keys.
  const auto sec1 = *dir_ / "server-sec1.key";
  ASSERT_EQ(
      std::system(("openssl ec -in '" + server_->key.string() + "' -out '" + sec1.string() + "' 2>/dev/null").c_str()),
      0);
  ASSERT_TRUE(read_text(sec1).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  set_valid_env();
  set_env("KVO_SERVER_PRIVATE_KEY_PATH", sec1);
  config = get_tls_config();
  EXPECT_TRUE(config) << config.error().message();

  kvo_testing::TestPki rsa_pki(*dir_ / "rsa", "rsa test CA", false);
  const auto rsa = rsa_pki.issue("rsa-server");
  const auto pkcs1 = *dir_ / "server-pkcs1.key";
  ASSERT_EQ(
      std::system(("openssl rsa -traditional -in '" + rsa.key.string() + "' -out '" + pkcs1.string() + "' 2>/dev/null")
                      .c_str()),
      0);
  ASSERT_TRUE(read_text(pkcs1).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  set_env("KVO_SERVER_CERTIFICATE_PATH", rsa.cert);
  set_env("KVO_SERVER_PRIVATE_KEY_PATH", pkcs1);
  config = get_tls_config();
  EXPECT_TRUE(config) << config.error().message();
  auto key = load_private_key(pkcs1.string());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->format, PrivateKeyFormat::Pkcs1);
}

struct Handshake {
  boost::system::error_code server_ec;
  boost::system::error_code client_ec;
};

// One real handshake on loopback between a server with `config` and a
// client with `client_ctx`; `inspect` sees both ends afterwards.
Handshake handshake(const kvo_corvane::TlsConfig& config, ssl::context& client_ctx,
                    const std::function<void(SSL* client, SSL* server)>& inspect = {}) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  ssl::stream<net::ip::tcp::socket> server(io, *config);
  ssl::stream<net::ip::tcp::socket> client(io, client_ctx);
  Handshake out;
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    if (ec) {
      out.server_ec = ec;
      return;
    }
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code e) { out.server_ec = e; });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) {
      out.client_ec = ec;
      return;
    }
    client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) { out.client_ec = e; });
  });
  io.run_for(std::chrono::seconds(10));
  if (inspect) inspect(client.native_handle(), server.native_handle());
  return out;
}

// A client that checks the server against our CA and presents `cert`.
std::unique_ptr<ssl::context> client_context(const kvo_testing::IssuedCertificate& cert, const fs::path& ca) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->use_certificate_chain_file(cert.cert.string());
  ctx->use_private_key_file(cert.key.string(), ssl::context::pem);
  ctx->load_verify_file(ca.string());
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// A real handshake: the client sees our CA as an acceptable issuer and, even
// when it offers h2, no application protocol is selected.
TEST_F(TlsConfigTest, HandshakeListsTheCaAndSelectsNoProtocol) {
  set_valid_env();
  auto config = get_tls_config();
  ASSERT_TRUE(config) << config.error().message();
  auto client_ctx = client_context(*client_, pki_->ca_cert());
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  ASSERT_EQ(SSL_CTX_set_alpn_protos(client_ctx->native_handle(), alpn, sizeof alpn - 1), 0);

  auto result = handshake(*config, *client_ctx, [](SSL* client, SSL* server) {
    const unsigned char* selected = nullptr;
    unsigned int selected_len = 0;
    SSL_get0_alpn_selected(client, &selected, &selected_len);
    EXPECT_EQ(selected_len, 0u);
    EXPECT_GE(SSL_version(client), TLS1_2_VERSION);

    STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(client);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_X509_NAME_num(names), 1);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(sk_X509_NAME_value(names, 0), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "kvo test CA");
    X509* peer = SSL_get1_peer_certificate(server);
    ASSERT_NE(peer, nullptr);
    X509_free(peer);
  });
  ASSERT_FALSE(result.server_ec) << result.server_ec.message();
  ASSERT_FALSE(result.client_ec) << result.client_ec.message();
}

// The server sends its chain file as it stands: a leaf-only file is one
// certificate, although the client-CA store holds the leaf's issuer.
TEST_F(TlsConfigTest, ServerChainIsSentAsTheFileHoldsIt) {
  const auto with_ca = write("server-and-ca.pem", read_text(server_->cert) + read_text(pki_->ca_cert()));
  for (const auto& [file, count] : {std::pair{server_->cert, 1}, std::pair{with_ca, 2}}) {
    SCOPED_TRACE(file.string());
    set_valid_env();
    set_env("KVO_SERVER_CERTIFICATE_PATH", file);
    auto config = get_tls_config();
    ASSERT_TRUE(config) << config.error().message();
    auto client_ctx = client_context(*client_, pki_->ca_cert());
    int sent = -1;
    auto result = handshake(*config, *client_ctx, [&](SSL* client, SSL*) {
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client)) sent = sk_X509_num(chain);
    });
    ASSERT_FALSE(result.client_ec) << result.client_ec.message();
    EXPECT_EQ(sent, count);
  }
}

// A certificate listed in the CA file is no anchor for itself unless it is
// self-signed: as the client's own it must still chain to a listed issuer.
TEST_F(TlsConfigTest, ListedClientCertificateMustBeSelfSignedOrChainToAnotherListedOne) {
  const auto foreign = other_pki_->issue("listed-foreign");
  const auto self_signed = pki_->self_signed("listed-self-signed");
  struct Case {
    const char* what;
    std::vector<fs::path> listed;
    kvo_testing::IssuedCertificate client;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"listed leaf whose issuer is not listed", {pki_->ca_cert(), foreign.cert}, foreign, false},
      {"listed self-signed certificate", {pki_->ca_cert(), self_signed.cert}, self_signed, true},
      {"listed leaf whose issuer is listed too", {client_->cert, pki_->ca_cert()}, *client_, true},
      {"leaf of a listed CA", {pki_->ca_cert()}, *client_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string listed;
    for (const auto& path : c.listed) listed += read_text(path);
    set_valid_env();
    set_env("KVO_CERTIFICATE_AUTHORITY_PATH", write("listed.pem", listed));
    auto config = get_tls_config();
    ASSERT_TRUE(config) << config.error().message();
    auto client_ctx = client_context(c.client, pki_->ca_cert());
    auto result = handshake(*config, *client_ctx);
    // With TLS 1.3 the client may finish before the server refuses it: the
    // server's side decides.
    EXPECT_EQ(!result.server_ec, c.accepted) << result.server_ec.message();
  }
}

}  // namespace
