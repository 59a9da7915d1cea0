/*
 * Builds a fixed offer text with CRLF line ends: a header whose BUNDLE group lists video0, or
 * video0 and audio1 when `audio` is given, then the video section, then an audio section only when
 * `audio` is non-empty. Both sections carry the same ICE user fragment, password and fingerprint,
 * so the bundled answer sees a single transport.
 */
#include "kvo_testing/sdp_offer.hpp"

namespace kvo_testing {

std::string sdp_offer(const std::string& audio) {
  std::string sdp =
      "v=0\r\n"
      "o=- 5793563734604611087 0 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=ice-options:trickle\r\n";
  sdp += audio.empty() ? "a=group:BUNDLE video0\r\n" : "a=group:BUNDLE video0 audio1\r\n";
  sdp +=
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=setup:actpass\r\n"
      "a=ice-ufrag:VVpCxOOM3Adw9B0dL1km092QauHqfWJR\r\n"
      "a=ice-pwd:ufsOul3Z5tJmU6s+8toTOFUOuYhov+fL\r\n"
      "a=rtcp-mux\r\n"
      "a=sendrecv\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 nack pli\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42c015;level-asymmetry-allowed=1\r\n"
      "a=mid:video0\r\n"
      "a=fingerprint:sha-256 "
      "7B:87:9E:27:1E:B6:2B:1F:06:98:C5:11:44:F8:84:ED:E3:4A:3A:99:E1:01:C0:80:67:33:87:16:27:05:4A:A2\r\n";
  if (!audio.empty()) {
    // The payload number is the text before the first space: "127 MPEG4-GENERIC/44100/1" gives
    // "127" and the line "m=audio 0 UDP/TLS/RTP/SAVPF 127"; text with no space is taken whole.
    const std::string payload_type = audio.substr(0, audio.find(' '));
    // Port 0 together with a=bundle-only keeps the audio on the video section's transport.
    sdp += "m=audio 0 UDP/TLS/RTP/SAVPF " + payload_type +
           "\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=setup:actpass\r\n"
           "a=ice-ufrag:VVpCxOOM3Adw9B0dL1km092QauHqfWJR\r\n"
           "a=ice-pwd:ufsOul3Z5tJmU6s+8toTOFUOuYhov+fL\r\n"
           "a=bundle-only\r\n"
           "a=rtcp-mux\r\n"
           "a=sendrecv\r\n"
           "a=rtpmap:" +
           audio +
           "\r\n"
           "a=mid:audio1\r\n"
           "a=fingerprint:sha-256 "
           "7B:87:9E:27:1E:B6:2B:1F:06:98:C5:11:44:F8:84:ED:E3:4A:3A:99:E1:01:C0:80:67:33:87:16:27:05:4A:A2\r\n";
  }
  return sdp;
}

}  // namespace kvo_testing
