#pragma once

// The HTTPS server's TLS configuration: the server's certificate chain and
// private key, and mandatory client certificates checked against a CA file.
// All three inputs are PEM files named by environment variables:
// KVO_SERVER_CERTIFICATE_PATH, KVO_SERVER_PRIVATE_KEY_PATH and
// KVO_CERTIFICATE_AUTHORITY_PATH.
//
// Errors carry the innermost failure's text unchanged (no context is added
// here): the caller prints it after its own fixed message.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "corvane/runtime/error.hpp"

namespace kvo_corvane {

using CertificateDer = std::vector<std::uint8_t>;

// The label of the private-key section that was taken.
enum class PrivateKeyFormat {
  Pkcs8,  // PRIVATE KEY
  Pkcs1,  // RSA PRIVATE KEY
  Sec1,   // EC PRIVATE KEY
};

struct PrivateKeyDer {
  PrivateKeyFormat format;
  std::vector<std::uint8_t> der;
};

// The DER bytes of every CERTIFICATE section of the PEM file, in file order;
// sections with other labels are passed over. A malformed section anywhere
// fails the whole call: "illegal section start: <line>", "section end
// <marker> missing" or the Base64 decoder's error name. A file without
// certificates gives an empty list. I/O failures give the system's text.
corvane::Result<std::vector<CertificateDer>> load_cert_chain(const std::string& path);

// The first private-key section of the PEM file. Reading stops there, so a
// broken section after the key is never seen. Errors: "I/O error: <text>",
// "illegal section start: <line>", "missing section end marker: <marker>",
// "base64 decode error: <text>", and "no items found" at the end of the file.
corvane::Result<PrivateKeyDer> load_private_key(const std::string& path);

// Client-certificate verification: the trust anchors of the CA file and
// their subjects, which the server lists as acceptable issuers. Immutable
// once built; shared by every connection through the TLS configuration.
class ClientCertificateVerifier {
 public:
  ClientCertificateVerifier(const ClientCertificateVerifier&) = delete;
  ClientCertificateVerifier& operator=(const ClientCertificateVerifier&) = delete;
  ~ClientCertificateVerifier();

  // Adds the DER certificates one by one as trust anchors; the first that
  // does not parse as X.509 fails the build, and so does an empty list.
  static corvane::Result<std::shared_ptr<const ClientCertificateVerifier>> build(
      const std::vector<CertificateDer>& ca_certificates);

  // Makes a client certificate mandatory on `ctx`, chained to these anchors
  // (standard path validation for client authentication, no revocation
  // lists; a listed certificate presented as the client's own is accepted
  // only when it is self-signed, else it must chain to another listed one),
  // and sends the anchors' subjects in the certificate request.
  corvane::VoidResult install(SSL_CTX* ctx) const;

  std::size_t anchor_count() const;

 private:
  struct Handles;
  explicit ClientCertificateVerifier(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

// Reads KVO_CERTIFICATE_AUTHORITY_PATH and builds the verifier from every
// certificate of that file.
corvane::Result<std::shared_ptr<const ClientCertificateVerifier>> get_client_verifier();

// The shared server configuration: TLS 1.2 and 1.3 only, the one chain and
// key for every server name (sent exactly as the file holds it, never
// completed from the CA store), the client verifier, no ALPN protocols. Steps
// run in a fixed order and the first failure ends the call: certificate
// path, chain file, key path, key file, CA path and file, then the
// certificate and key themselves.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;
corvane::Result<TlsConfig> get_tls_config();

}  // namespace kvo_corvane
