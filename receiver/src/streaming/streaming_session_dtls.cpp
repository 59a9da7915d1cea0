// The peer's DTLS certificate against the fingerprint of the camera's offer.
// webrtcbin 1.22 completes the handshake with any certificate, so a peer on
// the path could otherwise feed its own media into the body.
#include "corvane/streaming/streaming_session.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <openssl/pem.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/openssl.hpp"
#include "corvane/runtime/spawn.hpp"
#include "streaming_session_internal.hpp"

namespace corvane {

namespace {

// Log target shared with the other streaming session files, so these messages group with the
// session's.
constexpr std::string_view kTarget = streaming_session_target;

// "sha-256 AB:CD:..." (RFC 8122); the hash name is kept as written, in lower case.
std::optional<CertificateFingerprint> parse_fingerprint(std::string_view value) {
  // The hash name ends at the first space; a value with no space or with an empty name is
  // rejected.
  const auto space = value.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  CertificateFingerprint fingerprint;
  for (char c : value.substr(0, space))
    fingerprint.hash += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Spaces before the hex and trailing spaces or a CR (left from SDP line endings) are trimmed
  // before parsing.
  auto hex = value.substr(space + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\r')) hex.remove_suffix(1);
  // Maps one hex digit of either case to 0–15, or -1 for anything else.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Steps three characters at a time: two hex digits, then a colon unless the pair ends the text.
  // "AB:CD" gives i=0 (AB, ':' at 2) and i=3 (CD, end), so the digest is {0xAB, 0xCD}. A lone "A"
  // fails the length test.
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 > hex.size()) return std::nullopt;
    const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    if (i + 2 < hex.size() && hex[i + 2] != ':') return std::nullopt;
    fingerprint.digest.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  // A value with a hash name but no digest bytes is rejected.
  if (fingerprint.digest.empty()) return std::nullopt;
  return fingerprint;
}

// Takes an index accessor so one loop serves both media-level and session-level attributes.
template <class Attributes>
std::vector<CertificateFingerprint> fingerprints_of(guint count, Attributes attribute_at) {
  std::vector<CertificateFingerprint> found;
  for (guint i = 0; i < count; ++i) {
    const GstSDPAttribute* attribute = attribute_at(i);
    // Skips null entries, other attribute keys and fingerprints without a value; malformed
    // fingerprints are dropped without error.
    if (!attribute || !attribute->key || std::strcmp(attribute->key, "fingerprint") != 0 || !attribute->value) continue;
    if (auto fingerprint = parse_fingerprint(attribute->value)) found.push_back(std::move(*fingerprint));
  }
  return found;
}

// Renders the digest as upper-case colon-separated pairs, the attribute's own form, so the error
// text can be compared by eye with the offer.
std::string hex_digest(const std::vector<unsigned char>& digest) {
  std::string text;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}", digest[i]);
  }
  return text;
}

// "sha-256" -> SHA256 and the like; null for a hash OpenSSL does not know.
const EVP_MD* digest_for(const std::string& hash) {
  // Drops the hyphens so the SDP name "sha-256" becomes "sha256" for OpenSSL's digest lookup.
  std::string name;
  for (char c : hash)
    if (c != '-') name += c;
  return EVP_get_digestbyname(name.c_str());
}

// Takes its arguments by value because it runs later on the executor; a failure to end the session
// is only logged.
boost::asio::awaitable<void> end_session_task(std::string session_id, StreamingSession::EndSession end_session) {
  if (auto ended = end_session(); !ended)
    log::warn(kTarget, "<{}> - Failed to end the session: {}", session_id, ended.error());
  co_return;
}

}  // namespace

PeerCertificateCheck::PeerCertificateCheck(std::vector<CertificateFingerprint> offered,
                                           StreamingSession::EndSession end_session,
                                           boost::asio::any_io_executor executor)
    : offered_(std::move(offered)), end_session_(std::move(end_session)), executor_(std::move(executor)) {}

// Only the first change away from Pending succeeds. A false return tells later callers not to log
// or end the session again. Waiters are notified after the lock is released.
bool PeerCertificateCheck::decide(Verdict verdict) {
  {
    std::lock_guard lock(mutex_);
    if (verdict_ != Verdict::Pending) return false;
    verdict_ = verdict;
  }
  decided_.notify_all();
  return true;
}

PeerCertificateCheck::Verdict PeerCertificateCheck::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers a decision made before the wait began and spurious wakeups; on timeout
  // the verdict is still Pending.
  decided_.wait_for(lock, timeout, [&] { return verdict_ != Verdict::Pending; });
  return verdict_;
}

PeerCertificateCheck::Verdict PeerCertificateCheck::verdict() {
  std::lock_guard lock(mutex_);
  return verdict_;
}

// Posts the end to the executor, so a GStreamer thread never blocks on the pipeline stopping.
void PeerCertificateCheck::end_session(const std::string& session_id) const {
  spawn(executor_, end_session_task(session_id, end_session_));
}

std::vector<CertificateFingerprint> streaming_session_detail::offered_fingerprints(const GstSDPMessage* offer) {
  // Only the first media section is consulted, since that is the bundled transport. If it has no
  // usable fingerprint, or the offer has no media, the session-level attributes are used.
  if (gst_sdp_message_medias_len(offer) > 0) {
    const GstSDPMedia* media = gst_sdp_message_get_media(offer, 0);
    auto found = fingerprints_of(gst_sdp_media_attributes_len(media),
                                 [&](guint i) { return gst_sdp_media_get_attribute(media, i); });
    if (!found.empty()) return found;
  }
  return fingerprints_of(gst_sdp_message_attributes_len(offer),
                         [&](guint i) { return gst_sdp_message_get_attribute(offer, i); });
}

VoidResult streaming_session_detail::check_peer_certificate(std::string_view pem,
                                                            const std::vector<CertificateFingerprint>& offered) {
  // Fails closed: without an offered fingerprint or a certificate there is nothing to accept.
  if (offered.empty()) return fail("the offer names no fingerprint");
  if (pem.empty()) return fail("the peer presented no certificate");
  // The memory BIO reads `pem` in place, so `pem` must outlive `bio`.
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("Failed to read the peer's certificate: {}", openssl_error_text());
  OpenSslPtr<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    // This runs on a DTLS thread: a stale error left queued there would be
    // taken for the handshake's own.
    ERR_clear_error();
    return fail("the peer's certificate cannot be read");
  }

  std::vector<std::string> computed;
  // Fingerprints are tried in offer order, and the first digest match accepts. Hash names OpenSSL
  // cannot resolve are skipped.
  for (const auto& fingerprint : offered) {
    const EVP_MD* md = digest_for(fingerprint.hash);
    if (!md) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), md, digest, &length) != 1) {
      // Clears the queued error for the same reason as above, so it is not charged to the
      // handshake.
      ERR_clear_error();
      continue;
    }
    std::vector<unsigned char> actual(digest, digest + length);
    if (actual == fingerprint.digest) return {};
    // Each mismatch keeps the certificate's actual digest, so the error shows what the peer
    // presented.
    computed.push_back(fmt::format("{} {}", fingerprint.hash, hex_digest(actual)));
  }
  // Reached when every fingerprint was skipped, so no comparison was made.
  if (computed.empty()) return fail("the offer names no fingerprint with a known hash function");
  return fail("the peer's certificate has {}", fmt::join(computed, ", "));
}

void streaming_session_detail::handle_dtls_state(const std::string& session_id, GObject* dtls_transport, int state,
                                                 const std::shared_ptr<PeerCertificateCheck>& check) {
  using Verdict = PeerCertificateCheck::Verdict;
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
    // A later CONNECTED report after a decision is ignored, so the certificate is checked once.
    if (check->verdict() != Verdict::Pending) return;
    // Read while the handshake is verified, before the transport reports connected.
    gchar* raw = nullptr;
    g_object_get(dtls_transport, "remote-certificate", &raw, nullptr);
    GCharPtr pem(raw);
    // A missing certificate becomes an empty view, which check_peer_certificate rejects.
    auto checked = check_peer_certificate(pem ? std::string_view(pem.get()) : std::string_view(), check->offered());
    if (checked) {
      // The decision can lose a race to a FAILED report. Only the winner logs, and a pass never
      // ends the session.
      if (check->decide(Verdict::Passed))
        log::debug(kTarget, "<{}> - The peer's certificate matches the offered fingerprint", session_id);
      return;
    }
    // If another handler already decided, it also owns ending the session.
    if (!check->decide(Verdict::Failed)) return;
    log::warn(kTarget, "<{}> - The peer's certificate does not match the offered fingerprint: {}", session_id,
              checked.error());
  } else if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
    if (!check->decide(Verdict::Failed)) return;
    log::warn(kTarget, "<{}> - The DTLS handshake with the peer failed", session_id);
  } else {
    // States other than CONNECTED and FAILED leave the verdict untouched.
    return;
  }
  // Like a failed ICE connection; not here, on a GStreamer thread that the
  // stop to NULL would wait for.
  check->end_session(session_id);
}

}  // namespace corvane
