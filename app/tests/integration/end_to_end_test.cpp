// The whole program against a real broker, the relaying test signaling server
// with simulated cameras, and curl: bus announcement and server list, the
// WebSocket with the listed credentials, streaming GET /mkv over HTTP/1.1 and
// HTTP/2, the error answers, the TLS checks, and a log free of secrets.
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo_testing/e2e_rig.hpp"

namespace {

using namespace std::chrono_literals;
using kvo_testing::CurlRequest;
using kvo_testing::CurlResult;
using kvo_testing::EndToEndRig;

constexpr int kCurlTimedOut = 28;

// Result of probe(): the container format name and one codec name per stream; a multiset so a
// repeated codec counts twice and stream order does not matter.
struct Probe {
  std::string format;
  std::multiset<std::string> codecs;
};

// Runs ffprobe through the shell with JSON output, reads all of its standard output and parses it;
// output that does not parse to an object yields an empty Probe, so the caller's checks fail on an
// empty format instead of throwing.
Probe probe(const std::filesystem::path& file) {
  const std::string command =
      "ffprobe -v quiet -show_entries format=format_name:stream=codec_name -of json '" + file.string() + "'";
  // The pclose deleter closes the pipe and waits for ffprobe when the function returns; if popen
  // fails the pointer is null and the read loop adds nothing.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) text += buffer;
  Probe out;
  // With exceptions off, unparseable text gives a discarded value, which is_object() rejects.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return out;
  // Reads format.format_name through a JSON pointer, falling back to an empty string when ffprobe
  // reports no format.
  out.format = json.value("/format/format_name"_json_pointer, std::string());
  // A missing "streams" member falls back to an empty array, leaving codecs empty.
  for (const auto& stream : json.value("streams", nlohmann::json::array()))
    out.codecs.insert(stream.value("codec_name", std::string()));
  return out;
}

// Counts non-overlapping matches by resuming the search just past each one: "aaa" with needle "aa"
// gives 1, "aaaa" gives 2.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// One rig serves every test in the suite, so its log and the relay's sessions build up across
// tests; tests count log lines relative to a starting count and read the newest session.
class EndToEndTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; the rig is started here rather than per test.
  static void SetUpTestSuite() {
    kvo_testing::EndToEndOptions options;
    options.program = KVO_CORVANE_EXE;
    // A failed start is kept as text instead of escaping, so each test then fails in SetUp with
    // the reason.
    try {
      rig_ = new EndToEndRig(options);
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }

  // Deleting the rig ends it; a null pointer from a failed start is also fine to delete.
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // rig.
    if (!rig_) FAIL() << "the end-to-end rig did not start: " << setup_error_;
  }

  // Only valid after SetUp has passed, which guarantees rig_ is set.
  static EndToEndRig& rig() { return *rig_; }

  // Streams `target` for `seconds` and waits until the program has stopped
  // the session's pipeline again. The callers give media twelve seconds to
  // arrive: a sanitizer build slows the camera and the program several times.
  static CurlResult stream_and_leave(std::chrono::seconds seconds, std::vector<std::string> extra_args = {}) {
    // Counting the stop lines already logged lets the wait below require exactly one more, the
    // stop caused by this request, rather than one left by an earlier test.
    const std::size_t stops = occurrences(rig().log_text(), "Stop GStreamer pipeline");
    CurlRequest request;
    request.target = rig().stream_target("camera-1");
    request.max_time = seconds;
    request.extra_args = std::move(extra_args);
    // curl's --max-time, set from seconds, is what ends the stream.
    auto result = rig().curl(request);
    // Waits up to 20 s for the log to hold stops + 1 stop lines.
    EXPECT_TRUE(rig().wait_for_log("Stop GStreamer pipeline", stops + 1, 20s))
        << "the pipeline was not stopped after the client left\n"
        << rig().log_tail();
    return result;
  }

  // Inline statics need no definition outside the class; the fixture owns the rig through this raw
  // pointer.
  static inline EndToEndRig* rig_ = nullptr;
  static inline std::string setup_error_;
};

TEST_F(EndToEndTest, AnnouncesItsPortAndConnectsWithTheListedCredentials) {
  std::optional<kvo_testing::ReceivedMessage> event;
  // Skips messages on other subjects; each wait is up to 20 s and a timeout fails the test at
  // once.
  while (!event || event->subject != "internal.ostrel-streaming.events") {
    event = rig().bus().next(20s);
    ASSERT_TRUE(event) << "no port event on the bus\n" << rig().log_tail();
  }
  // The body must equal the compact JSON dump of exactly one member, tcpPort with the program's
  // HTTPS port.
  EXPECT_EQ(event->body, nlohmann::json({{"tcpPort", rig().https_port()}}).dump());
  EXPECT_EQ(event->header_values("messageId"), std::vector<std::string>{"ostrelStreamingStreamServerInfoEvent"});
  EXPECT_EQ(event->header_values("applicationInstanceId"), std::vector<std::string>{"norq_corvane:stream-server-info"});

  // The password came encrypted over the bus; the relay refuses any other
  // Authorization value.
  const auto upgrades = rig().relay().server().upgrade_requests();
  // The first upgrade request is the program's first WebSocket connection to the relay.
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades.front().target, "/local/Quorvex/client");
  EXPECT_EQ(upgrades.front().authorization, kvo_testing::TestSignalingServer::basic_authorization(
                                                rig().signaling_username(), rig().signaling_password()));
  EXPECT_TRUE(upgrades.front().accepted);

  ASSERT_TRUE(rig().relay().server().wait_for_frames(1, 10s));
  const auto hello = nlohmann::json::parse(rig().relay().server().frames_of(1).front().payload, nullptr, false);
  ASSERT_TRUE(hello.is_object());
  // The hello holds exactly two members, type and correlationId.
  EXPECT_EQ(hello.size(), 2u) << hello.dump();
  EXPECT_EQ(hello.value("type", ""), "hello");
  // The correlation id must be a lowercase version-4 UUID.
  EXPECT_TRUE(std::regex_match(hello.value("correlationId", ""),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << hello.dump();
}

TEST_F(EndToEndTest, StreamsMatroskaWithVideoAndAudioUntilTheClientLeaves) {
  const auto result = stream_and_leave(12s);
  // curl ends the stream itself at --max-time: the server never ends it.
  EXPECT_EQ(result.exit_code, kCurlTimedOut) << result.describe();
  ASSERT_EQ(result.http_code, 200) << result.describe() << "\n" << rig().log_tail();
  EXPECT_EQ(result.headers.count("content-type") ? result.headers.at("content-type") : "", "video/x-matroska");
  EXPECT_EQ(result.headers.count("cache-control") ? result.headers.at("cache-control") : "", "no-cache");

  // Exactly one "aac" and one "h264" stream are expected in the received file.
  const auto media = probe(result.body_file);
  EXPECT_NE(media.format.find("matroska"), std::string::npos) << "format '" << media.format << "'";
  EXPECT_EQ(media.codecs, (std::multiset<std::string>{"aac", "h264"}));

  const auto sessions = rig().relay().sessions();
  ASSERT_FALSE(sessions.empty());
  // The newest session is taken as the one this stream opened.
  EXPECT_TRUE(sessions.back().answer_received);
  EXPECT_GT(sessions.back().candidates_from_program, 0u);
}

TEST_F(EndToEndTest, ServesHttp2WithPriorKnowledge) {
  const auto result = stream_and_leave(12s, {"--http2-prior-knowledge"});
  ASSERT_EQ(result.http_code, 200) << result.describe() << "\n" << rig().log_tail();
  // "2" shows HTTP/2 was spoken directly, with no HTTP/1.1 upgrade step.
  EXPECT_EQ(result.http_version, "2");
  EXPECT_EQ(result.headers.count("content-type") ? result.headers.at("content-type") : "", "video/x-matroska");
  const std::string body = result.body();
  ASSERT_GE(body.size(), 4u);
  EXPECT_EQ(body.substr(0, 4), std::string("\x1a\x45\xdf\xa3")) << "no EBML header";
}

TEST_F(EndToEndTest, UnknownTargetIsNotFound) {
  CurlRequest request;
  request.target = rig().stream_target("no-such-camera");
  const auto result = rig().curl(request);
  EXPECT_EQ(result.http_code, 404) << result.describe();
  // The unknown target's name is echoed inside the quotes of the reply.
  EXPECT_EQ(result.body(), "Requested target 'no-such-camera' is unavailable.");
  EXPECT_EQ(result.headers.count("content-type") ? result.headers.at("content-type") : "", "text/plain; charset=utf-8");
}

TEST_F(EndToEndTest, BadRequestsGetTheirReason) {
  struct Case {
    std::string target;
    std::string reason;
  };
  // Parameter names are case-sensitive ("Server" does not count as server), and their order in the
  // query does not matter.
  const Case cases[] = {
      {"/mkv", "URL parameter 'server' is missing in the request."},
      {"/mkv?Server=relay-1&target=camera-1", "URL parameter 'server' is missing in the request."},
      {"/mkv?server=relay-1", "URL parameter 'target' is missing in the request."},
      {"/mkv?server=relay-2&target=camera-1", "Signaling server relay-2 is unknown."},
      {"/mkv?target=camera-1&server=relay-2", "Signaling server relay-2 is unknown."},
      // The query is form-decoded: "+" is a blank, "%2D" a hyphen.
      {"/mkv?server=relay%2D1+b&target=camera-1", "Signaling server relay-1 b is unknown."},
  };
  for (const auto& c : cases) {
    CurlRequest request;
    request.target = c.target;
    const auto result = rig().curl(request);
    // Each case uses a fresh request with default settings apart from its target.
    EXPECT_EQ(result.http_code, 400) << c.target << ": " << result.describe();
    EXPECT_EQ(result.body(), c.reason) << c.target;
    EXPECT_EQ(result.headers.count("content-type") ? result.headers.at("content-type") : "",
              "text/plain; charset=utf-8")
        << c.target;
  }
}

TEST_F(EndToEndTest, RefusesClientsWithoutATrustedCertificateOrWithOldTls) {
  struct Case {
    std::string name;
    CurlRequest request;
  };
  CurlRequest no_certificate;
  no_certificate.use_client_certificate = false;
  CurlRequest foreign;
  foreign.certificate = rig().foreign_client_certificate();
  CurlRequest tls11;
  // Security level 0 lets this curl offer TLS 1.1 at all.
  tls11.extra_args = {"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"};
  const Case cases[] = {{"no client certificate", no_certificate},
                        {"certificate of another authority", foreign},
                        {"TLS 1.1 only", tls11}};
  for (const auto& c : cases) {
    const auto result = rig().curl(c.request);
    // An HTTP code of 0 means no HTTP answer arrived because the TLS handshake was refused; a
    // non-zero curl exit confirms the transfer failed.
    EXPECT_EQ(result.http_code, 0) << c.name << ": " << result.describe();
    EXPECT_NE(result.exit_code, 0) << c.name << ": " << result.describe();
  }
  // The server goes on accepting good clients.
  CurlRequest good;
  // A default request still gets an HTTP answer, here 400, after the refused handshakes.
  EXPECT_EQ(rig().curl(good).http_code, 400);
}

TEST_F(EndToEndTest, TraceLogHoldsNoSecrets) {
  // A full streaming session and a 404 run first so that the log holds the lines these paths
  // write.
  const auto result = stream_and_leave(12s);
  ASSERT_EQ(result.http_code, 200) << result.describe();
  CurlRequest unknown;
  unknown.target = rig().stream_target("no-such-camera");
  EXPECT_EQ(rig().curl(unknown).http_code, 404);

  const std::string log = rig().log_text();
  ASSERT_NE(log.find("Serving on https://"), std::string::npos);
  // Without trace output the absence of secrets below would prove little.
  ASSERT_NE(log.find(" TRACE "), std::string::npos) << "the log is not at trace level";
  for (const auto& secret : rig().secrets()) {
    // An empty secret would be "found" at position 0 of any log, so each must have text.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret: " << secret;
  }
}

}  // namespace
