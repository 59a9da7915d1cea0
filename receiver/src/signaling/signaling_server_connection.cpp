#include "corvane/signaling/signaling_server_connection.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "corvane/runtime/openssl.hpp"

namespace corvane {
namespace {

namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;

constexpr std::string_view kPath = "/local/Quorvex/client";

// What the client offers in its signature-algorithms extension when nothing is verified.
constexpr const char* kUncheckedSignatureSchemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384";

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

Result<WebSocketRequest> make_request(const TarvoConnectionData& data) {
  auto url = fmt::format("wss://{}{}", data.address, kPath);
  auto parsed = urls::parse_uri(url);
  if (!parsed) return fail("URL error: {}", parsed.error().message());
  if (!parsed->has_port() && data.port && *data.port != 0) {
    // The port goes at the end of the authority, before any path or query
    // that the address carries.
    const std::string_view address = data.address;
    const std::size_t authority_end = std::min(address.find_first_of("/?#"), address.size());
    url = fmt::format("wss://{}:{}{}{}", address.substr(0, authority_end), *data.port, address.substr(authority_end),
                      kPath);
    parsed = urls::parse_uri(url);
    if (!parsed) return fail("URL error: {}", parsed.error().message());
  }
  const urls::url_view& u = *parsed;
  if (u.host_type() == urls::host_type::none || u.encoded_host().empty()) return fail("URL error: empty host");
  if (u.host_type() == urls::host_type::ipvfuture) return fail("URL error: unsupported host address");
  if (u.has_userinfo()) return fail("URL error: user information in the address");
  if (u.has_fragment()) return fail("URL error: fragment in the URL");
  if (u.has_port() && !valid_port(u.port())) return fail("URL error: invalid port");

  WebSocketRequest request;
  request.url = std::move(url);
  request.host_header = std::string(u.encoded_host_and_port());
  request.connect_host = u.host_address();
  request.port = u.has_port() ? std::string(u.port()) : std::string("443");
  request.target = std::string(u.encoded_target());
  if (!request.target.starts_with('/')) request.target.insert(0, 1, '/');  // an empty path is "/"
  request.host_is_ip_address = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
  return request;
}

Result<std::shared_ptr<ssl::context>> make_tls_context(ServerCertificateValidation validation) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (validation == ServerCertificateValidation::Off) {
      // The server's certificate and handshake signatures go unchecked; what
      // is offered stays limited to TLS 1.2/1.3 and the schemes above.
      context->set_verify_mode(ssl::verify_none);
      if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
          SSL_CTX_set1_sigalgs_list(native, kUncheckedSignatureSchemes) != 1)
        return fail(openssl_error_text());
    } else {
      // The host name check (mode On) is set per stream, where the host is known.
      context->set_verify_mode(ssl::verify_peer);
      context->set_default_verify_paths();
      if (SSL_CTX_set_min_proto_version(native, TLS1_VERSION) != 1) return fail(openssl_error_text());
    }
    return context;
  } catch (const boost::system::system_error& e) {
    ERR_clear_error();
    return fail(e.code().message());
  }
}

}  // namespace

std::string_view debug_text(ServerCertificateValidation value) {
  switch (value) {
    case ServerCertificateValidation::On:
      return "On";
    case ServerCertificateValidation::IgnoreAddress:
      return "IgnoreAddress";
    case ServerCertificateValidation::Off:
      return "Off";
  }
  return "On";
}

BodyWornSignalingServerConnection::BodyWornSignalingServerConnection(std::string name,
                                                                     Sender<SignalingServerMessage> sender,
                                                                     Receiver<SignalingServerMessage> receiver,
                                                                     WebSocketConfiguration configuration)
    : name_(std::move(name)),
      outgoing_sender_(std::make_shared<Sender<SignalingServerMessage>>(std::move(sender))),
      configuration_(std::move(configuration)),
      outgoing_receiver_(std::move(receiver)) {}

Result<std::shared_ptr<BodyWornSignalingServerConnection>> BodyWornSignalingServerConnection::create(
    TarvoConnectionData data, ServerCertificateValidation validation) {
  auto request = make_request(data);
  if (!request) return std::unexpected(std::move(request.error()));

  std::string credentials = data.username + ":" + data.password;
  request->authorization = "Basic " + base64(credentials);
  OPENSSL_cleanse(credentials.data(), credentials.size());
  OPENSSL_cleanse(data.password.data(), data.password.size());

  auto tls_context = make_tls_context(validation);
  if (!tls_context) return std::unexpected(std::move(tls_context.error()));

  auto [sender, receiver] = make_channel<SignalingServerMessage>();
  return std::make_shared<BodyWornSignalingServerConnection>(
      std::move(data.address), std::move(sender), std::move(receiver),
      WebSocketConfiguration{std::move(*request), std::move(*tls_context), validation});
}

}  // namespace corvane
