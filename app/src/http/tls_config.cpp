#include "kvo_corvane/http/tls_config.hpp"

#include <memory>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "corvane/runtime/openssl.hpp"
#include "kvo_corvane/os_var.hpp"

namespace kvo_corvane {
namespace {

namespace ssl = boost::asio::ssl;

using X509Ptr = corvane::OpenSslPtr<X509>;
using X509StorePtr = corvane::OpenSslPtr<X509_STORE>;
using X509StoreCtxPtr = corvane::OpenSslPtr<X509_STORE_CTX>;
using EvpPkeyPtr = corvane::OpenSslPtr<EVP_PKEY>;

corvane::Error openssl_error(std::string_view fallback) {
  return corvane::Error(corvane::openssl_error_text(fallback));
}

corvane::Result<X509Ptr> parse_certificate(const CertificateDer& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return std::unexpected(openssl_error("invalid certificate encoding"));
  return cert;
}

corvane::Result<EvpPkeyPtr> parse_private_key(const PrivateKeyDer& key) {
  const unsigned char* p = key.der.data();
  const long len = static_cast<long>(key.der.size());
  EvpPkeyPtr pkey;
  switch (key.format) {
    case PrivateKeyFormat::Pkcs8: {
      corvane::OpenSslPtr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) pkey.reset(EVP_PKCS82PKEY(info.get()));
      break;
    }
    case PrivateKeyFormat::Pkcs1:
      pkey.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
      break;
    case PrivateKeyFormat::Sec1:
      pkey.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
      break;
  }
  if (!pkey) return std::unexpected(openssl_error("invalid private key encoding"));
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return pkey;
    default:
      ERR_clear_error();
      return corvane::fail("unsupported private key type: {}", OBJ_nid2sn(EVP_PKEY_get_base_id(pkey.get())));
  }
}

// Issued by itself and signed with its own key. (OpenSSL's own notion also
// asks for the key usage to allow certificate signing, which client
// certificates rarely have.)
bool is_self_signed(X509* cert) {
  if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) return false;
  ERR_set_mark();
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const bool signed_by_itself = key && X509_verify(cert, key) == 1;
  ERR_pop_to_mark();
  return signed_by_itself;
}

// A listed certificate that the client presents as its own counts only as
// what it is: self-signed, it is its own anchor; otherwise it must chain to
// another listed certificate like any client certificate. Partial chains,
// which let a listed intermediate serve as an anchor, would accept it with
// no issuer check at all. Runs on the handshaking thread; the store is never
// changed after the verifier is built.
int verify_client_chain(X509_STORE_CTX* ctx, void*) {
  if (X509_verify_cert(ctx) != 1) return 0;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  X509* leaf = sk_X509_value(chain, 0);
  if (sk_X509_num(chain) > 1 || is_self_signed(leaf)) return 1;

  X509StorePtr others(X509_STORE_new());
  X509StoreCtxPtr retry(X509_STORE_CTX_new());
  if (!others || !retry) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  X509_STORE* anchors = X509_STORE_CTX_get0_store(ctx);
  X509_STORE_lock(anchors);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(anchors);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (anchor && X509_cmp(anchor, leaf) != 0) X509_STORE_add_cert(others.get(), anchor);
  }
  X509_STORE_unlock(anchors);
  if (X509_STORE_CTX_init(retry.get(), others.get(), leaf, X509_STORE_CTX_get0_untrusted(ctx)) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(retry.get()), X509_STORE_CTX_get0_param(ctx)) != 1) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  const bool chained = X509_verify_cert(retry.get()) == 1;
  X509_STORE_CTX_set_error(ctx, chained ? X509_V_OK : X509_STORE_CTX_get_error(retry.get()));
  return chained ? 1 : 0;
}

// The one chain and key, for every server name the client may ask for.
corvane::VoidResult set_single_certificate(SSL_CTX* ctx, const std::vector<CertificateDer>& chain,
                                           const PrivateKeyDer& key) {
  auto pkey = parse_private_key(key);
  if (!pkey) return std::unexpected(pkey.error());
  if (chain.empty()) return corvane::fail("no certificates in the server certificate chain");
  auto leaf = parse_certificate(chain.front());
  if (!leaf) return std::unexpected(leaf.error());
  if (X509_check_private_key(leaf->get(), pkey->get()) != 1)
    return std::unexpected(openssl_error("private key does not match the certificate"));
  if (SSL_CTX_use_certificate(ctx, leaf->get()) != 1 || SSL_CTX_use_PrivateKey(ctx, pkey->get()) != 1)
    return std::unexpected(openssl_error("failed to set the server certificate"));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto cert = parse_certificate(chain[i]);
    if (!cert) return std::unexpected(cert.error());
    if (SSL_CTX_add1_chain_cert(ctx, cert->get()) != 1)
      return std::unexpected(openssl_error("failed to add a chain certificate"));
  }
  return {};
}

}  // namespace

struct ClientCertificateVerifier::Handles {
  corvane::OpenSslPtr<X509_STORE> store;
  corvane::OpenSslPtr<STACK_OF(X509_NAME)> subjects;
  std::size_t count = 0;
};

ClientCertificateVerifier::ClientCertificateVerifier(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

ClientCertificateVerifier::~ClientCertificateVerifier() = default;

std::size_t ClientCertificateVerifier::anchor_count() const { return handles_->count; }

corvane::Result<std::shared_ptr<const ClientCertificateVerifier>> ClientCertificateVerifier::build(
    const std::vector<CertificateDer>& ca_certificates) {
  auto handles = std::make_unique<Handles>();
  handles->store.reset(X509_STORE_new());
  handles->subjects.reset(sk_X509_NAME_new_null());
  if (!handles->store || !handles->subjects) return std::unexpected(openssl_error("out of memory"));
  // Every listed certificate is an anchor, self-signed or not; a listed one
  // presented as the client's own is held to verify_client_chain's rule.
  X509_STORE_set_flags(handles->store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& der : ca_certificates) {
    auto cert = parse_certificate(der);
    if (!cert) return std::unexpected(cert.error());
    if (X509_STORE_add_cert(handles->store.get(), cert->get()) != 1) {
      // The same certificate twice is one anchor, not an error.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
        return std::unexpected(openssl_error("failed to add a trust anchor"));
      ERR_clear_error();
      continue;
    }
    corvane::OpenSslPtr<X509_NAME> subject(X509_NAME_dup(X509_get_subject_name(cert->get())));
    if (!subject || sk_X509_NAME_push(handles->subjects.get(), subject.get()) == 0)
      return std::unexpected(openssl_error("out of memory"));
    subject.release();  // the stack owns it now
    ++handles->count;
  }
  if (handles->count == 0) return corvane::fail("no trust anchors in the certificate authority file");
  return std::shared_ptr<const ClientCertificateVerifier>(new ClientCertificateVerifier(std::move(handles)));
}

corvane::VoidResult ClientCertificateVerifier::install(SSL_CTX* ctx) const {
  SSL_CTX_set1_cert_store(ctx, handles_->store.get());
  STACK_OF(X509_NAME)* names = SSL_dup_CA_list(handles_->subjects.get());
  if (!names) return std::unexpected(openssl_error("out of memory"));
  SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_client_chain, nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

corvane::Result<std::shared_ptr<const ClientCertificateVerifier>> get_client_verifier() {
  auto path = get_os_var_string("KVO_CERTIFICATE_AUTHORITY_PATH");
  if (!path) return std::unexpected(path.error());
  auto certificates = load_cert_chain(*path);
  if (!certificates) return std::unexpected(certificates.error());
  return ClientCertificateVerifier::build(*certificates);
}

corvane::Result<TlsConfig> get_tls_config() {
  auto cert_path = get_os_var_string("KVO_SERVER_CERTIFICATE_PATH");
  if (!cert_path) return std::unexpected(cert_path.error());
  auto chain = load_cert_chain(*cert_path);
  if (!chain) return std::unexpected(chain.error());
  auto key_path = get_os_var_string("KVO_SERVER_PRIVATE_KEY_PATH");
  if (!key_path) return std::unexpected(key_path.error());
  auto key = load_private_key(*key_path);
  if (!key) return std::unexpected(key.error());
  auto verifier = get_client_verifier();
  if (!verifier) return std::unexpected(verifier.error());

  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return std::unexpected(openssl_error("failed to set the protocol versions"));
  // Renegotiation is of no use to this server and only widens its surface.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The chain goes out as the file has it: without this OpenSSL completes a
  // short chain from the client-CA store and sends those CA certificates too.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // Resumed sessions must belong to this configuration; without a context id
  // OpenSSL refuses every resumption attempt on a verifying server.
  static constexpr unsigned char session_context[] = "kvo-corvane https";
  SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1);
  if (auto installed = (*verifier)->install(ctx); !installed) return std::unexpected(installed.error());
  if (auto set = set_single_certificate(ctx, *chain, *key); !set) return std::unexpected(set.error());
  // No ALPN callback: the server selects no protocol, and clients speak
  // HTTP/1.1, or HTTP/2 with prior knowledge.
  return context;
}

}  // namespace kvo_corvane
