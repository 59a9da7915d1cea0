/*
 * Tests get_app_config, which reads a YAML file into an ApplicationConfiguration or returns an
 * error whose message is a fixed prefix naming the path followed by the cause. The fixture writes
 * each case's text to one file in a fresh temporary directory and reads it back, so the cases in a
 * test overwrite the same file one after another. Accepted cases are compared as the compact JSON
 * from to_json, where fields come in declaration order and absent optional fields are left out.
 * Rejected cases compare only the cause after the prefix. File faults such as a missing file or a
 * directory check the whole message.
 */
#include "corvane/config/app_config.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kvo_testing/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AppConfigTest : public ::testing::Test {
 protected:
  // Binary mode keeps the text byte for byte, with no newline translation. The ofstream temporary
  // is destroyed at the end of the statement, so the file is flushed and closed before
  // get_app_config opens it.
  Result<ApplicationConfiguration> read(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return get_app_config(path_);
  }

  // The cause part of the error, after the fixed prefix with the path.
  std::string cause_of(const std::string& text) {
    auto r = read(text);
    // A success becomes a marker string instead of a failure, so the caller's EXPECT_EQ shows what
    // was read next to the expected cause.
    if (r) return "<read succeeded: " + to_json(*r) + ">";
    std::string prefix = "Failed to read configuration file '" + path_ + "': ";
    const std::string& m = r.error().message();
    // rfind from position 0 matches only at the start. A message without the prefix is returned
    // whole inside a marker, so the comparison fails with the full text.
    if (m.rfind(prefix, 0) != 0) return "<unexpected error: " + m + ">";
    // The error must carry no nested cause, so the entire cause text has to be in the message
    // itself.
    EXPECT_EQ(r.error().cause(), nullptr);
    return m.substr(prefix.size());
  }

  // Members are initialised in declaration order: temp_ must stay above dir_ and path_, which are
  // computed from it.
  kvo_testing::TempDir temp_{"kvo-app-config"};
  const fs::path dir_ = temp_.path();
  const std::string path_ = (dir_ / "app_config.yaml").string();
};

// One YAML input paired with the exact compact JSON its parsed configuration must render to.
struct Accepted {
  const char* yaml;
  const char* json;
};

TEST_F(AppConfigTest, AcceptedFilesRenderAsCompactJson) {
  // Worked values: 0x20FB, 0o20373, 0b10000011111011 and +8443 are all 8443, and
  // 18446744073709551615 is 2^64-1, the largest value max_files accepts. log: {} gives a present
  // empty record, while log: with nothing after it gives an absent one. Keys that differ only in
  // case, such as Server_Port, are unknown and skipped.
  const Accepted cases[] = {
      {"server_port: 8443\n", R"({"server_port":8443})"},
      {"server_port: 8443\nlog:\n  level: debug\ngstreamer:\n  elements:\n    webrtcbin:\n      latency: 200\n",
       R"({"server_port":8443,"log":{"level":"debug"},"gstreamer":{"elements":{"webrtcbin":{"latency":200}}}})"},
      // Every field present, in declaration order whatever the file's order.
      {"audio_enabled: false\n"
       "gstreamer:\n"
       "  GST_DEBUG_FILE: /tmp/gst \"debug\".log\n"
       "  GST_DEBUG_NO_COLOR: True\n"
       "  GST_DEBUG: '3,webrtcbin:6'\n"
       "  elements:\n"
       "    rtph264depay: {request-keyframe: TRUE}\n"
       "    webrtcbin: {latency: 0}\n"
       "log: {max_files: 18446744073709551615, level: \"tab\\there\"}\n"
       "server_port: 65535\n",
       R"({"server_port":65535,"log":{"level":"tab\there","max_files":18446744073709551615},)"
       R"("gstreamer":{"elements":{"webrtcbin":{"latency":0},"rtph264depay":{"request-keyframe":true}},)"
       R"("GST_DEBUG":"3,webrtcbin:6","GST_DEBUG_NO_COLOR":true,"GST_DEBUG_FILE":"/tmp/gst \"debug\".log"},)"
       R"("audio_enabled":false})"},
      // Empty flow mapping is a present record; nothing after the colon is absent.
      {"server_port: 1\nlog: {}\n", R"({"server_port":1,"log":{}})"},
      {"server_port: 1\nlog:\n", R"({"server_port":1})"},
      {"server_port: 1\ngstreamer: {elements: {webrtcbin: {}, rtph264depay: {}}}\n",
       R"({"server_port":1,"gstreamer":{"elements":{"webrtcbin":{},"rtph264depay":{}}}})"},
      // Null forms make optional fields absent.
      {"server_port: 1\nlog: ~\ngstreamer: null\naudio_enabled: Null\n", R"({"server_port":1})"},
      {"server_port: 1\nlog: {level: NULL, max_files: !!null ''}\n", R"({"server_port":1,"log":{}})"},
      // Integer forms.
      {"server_port: 0\n", R"({"server_port":0})"},
      {"server_port: 0x20FB\n", R"({"server_port":8443})"},
      {"server_port: 0o20373\n", R"({"server_port":8443})"},
      {"server_port: 0b10000011111011\n", R"({"server_port":8443})"},
      {"server_port: +8443\n", R"({"server_port":8443})"},
      {"server_port: !!int \"8443\"\n", R"({"server_port":8443})"},
      {"server_port: 1\nlog: {max_files: 0}\n", R"({"server_port":1,"log":{"max_files":0}})"},
      // Text fields take any scalar as written.
      {"server_port: 1\ngstreamer: {GST_DEBUG: 3}\n", R"({"server_port":1,"gstreamer":{"GST_DEBUG":"3"}})"},
      {"server_port: 1\nlog: {level: 1.50}\n", R"({"server_port":1,"log":{"level":"1.50"}})"},
      {"server_port: 1\nlog: {level: \"\"}\n", R"({"server_port":1,"log":{"level":""}})"},
      {"server_port: 1\nlog: {level: \"null\"}\n", R"({"server_port":1,"log":{"level":"null"}})"},
      {"server_port: 1\nlog:\n  level: |\n    a\n    \"b\"\n", R"({"server_port":1,"log":{"level":"a\n\"b\"\n"}})"},
      {"server_port: 1\nlog: {level: \"\\u0001é\"}\n", "{\"server_port\":1,\"log\":{\"level\":\"\\u0001\xC3\xA9\"}}"},
      // Unknown keys are skipped with whatever value they have, at every level.
      {"extra: [1, 2]\nServer_Port: 3\nserver_port: 1\n", R"({"server_port":1})"},
      {"server_port: 1\ngstreamer:\n  extra: [1, 2]\n  more: {a: [b, {c: d}]}\n  elements:\n    other: x\n",
       R"({"server_port":1,"gstreamer":{"elements":{}}})"},
      {"server_port: 1\n8443: x\ntrue: y\n~: z\n", R"({"server_port":1})"},
      {"server_port: 1\nextra: 1\nextra: 2\n", R"({"server_port":1})"},
      // Anchors and aliases.
      {"base: &port 8443\nserver_port: *port\n", R"({"server_port":8443})"},
      {"defaults: &log {level: warn}\nserver_port: 1\nlog: *log\n", R"({"server_port":1,"log":{"level":"warn"}})"},
      // Comments, explicit document markers.
      {"# settings\n---\nserver_port: 1 # port\n...\n", R"({"server_port":1})"},
  };
  for (const auto& c : cases) {
    // Every case shares one test body, so the YAML text is attached to any failure to tell the
    // cases apart.
    SCOPED_TRACE(c.yaml);
    auto r = read(c.yaml);
    // ASSERT leaves the whole test at the first case that fails to read, so to_json is never
    // called on an error result.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(to_json(*r), c.json);
  }
}

// This comparison is by structure, not JSON. log: {} must produce a present LogConfiguration with
// default fields. An explicit false must be stored rather than left absent. Fields missing from
// the text stay unset in expected.
TEST_F(AppConfigTest, ReadsIntoRecordsTellingAbsentFromValues) {
  auto r = read("server_port: 80\nlog: {}\ngstreamer: {GST_DEBUG_NO_COLOR: false}\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ApplicationConfiguration expected;
  expected.server_port = 80;
  expected.log = LogConfiguration{};
  expected.gstreamer = GStreamerConfiguration{};
  // The gstreamer record is created first, so the arrow dereference is valid.
  expected.gstreamer->gst_debug_no_color = false;
  EXPECT_EQ(*r, expected);
}

// One YAML input paired with the exact cause text expected after the path prefix.
struct Rejected {
  const char* yaml;
  const char* cause;
};

TEST_F(AppConfigTest, RejectedFilesGiveTheExactCause) {
  // Worked column: "server_port: " is 13 characters, so the value starts at column 14. With
  // nothing after the colon, the position is column 13. Numbers are reported in decimal after
  // parsing, so 0x10000 appears as 65536 and 1e3 as 1000.0. A leading zero, as in 0443, makes a
  // string. Errors in nested fields are prefixed with their dotted path, such as
  // gstreamer.elements.webrtcbin.latency.
  const Rejected cases[] = {
      // Documents.
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"server_port: 1\n---\nserver_port: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"server_port: 1\n---\n", "deserializing from YAML containing more than one document is not supported"},
      // A fault inside the first document is found before the second document is looked at.
      {"server_port: 70000\n---\n", "server_port: invalid value: integer `70000`, expected u16 at line 1 column 14"},
      // Top level.
      {"---\n", "missing field `server_port` at line 2 column 1"},
      {"log: {}\n", "missing field `server_port`"},
      {"# head\nlog: {}\n", "missing field `server_port` at line 2 column 1"},
      {"SERVER_PORT: 8443\n", "missing field `server_port`"},
      {"8443\n", "invalid type: integer `8443`, expected struct ApplicationConfiguration"},
      {"- server_port: 1\n", "invalid type: sequence, expected struct ApplicationConfiguration"},
      {"~\n", "invalid type: unit value, expected struct ApplicationConfiguration"},
      {"'text'\n", "invalid type: string \"text\", expected struct ApplicationConfiguration"},
      // Keys.
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"server_port: 1\ngstreamer:\n  {a: 1}: x\n",
       "gstreamer: invalid type: map, expected field identifier at line 3 column 3"},
      {"server_port: 1\nlog: ~\nlog: {}\n", "duplicate field `log`"},
      {"server_port: 1\nlog: {}\nserver_port: 2\n", "duplicate field `server_port`"},
      {"server_port: 1\ngstreamer:\n  GST_DEBUG: a\n  GST_DEBUG: b\n",
       "gstreamer: duplicate field `GST_DEBUG` at line 3 column 3"},
      // u16.
      {"server_port: 70000\n", "server_port: invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {"server_port: 65536\n", "server_port: invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"server_port: 0x10000\n", "server_port: invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"server_port: 99999999999999999999999\n",
       "server_port: invalid value: integer `99999999999999999999999`, expected u16 at line 1 column 14"},
      {"server_port: \"8443\"\n", "server_port: invalid type: string \"8443\", expected u16 at line 1 column 14"},
      {"server_port: -1\n", "server_port: invalid type: integer `-1`, expected u16 at line 1 column 14"},
      {"server_port: -0\n", "server_port: invalid type: integer `0`, expected u16 at line 1 column 14"},
      {"server_port: 0443\n", "server_port: invalid type: string \"0443\", expected u16 at line 1 column 14"},
      {"server_port: 84.43\n", "server_port: invalid type: floating point `84.43`, expected u16 at line 1 column 14"},
      {"server_port: 1e3\n", "server_port: invalid type: floating point `1000.0`, expected u16 at line 1 column 14"},
      {"server_port: .inf\n", "server_port: invalid type: floating point `inf`, expected u16 at line 1 column 14"},
      {"server_port: true\n", "server_port: invalid type: boolean `true`, expected u16 at line 1 column 14"},
      {"server_port: port\n", "server_port: invalid type: string \"port\", expected u16 at line 1 column 14"},
      {"server_port:\n", "server_port: invalid type: unit value, expected u16 at line 1 column 13"},
      {"server_port: ~\n", "server_port: invalid type: unit value, expected u16 at line 1 column 14"},
      {"server_port: [1]\n", "server_port: invalid type: sequence, expected u16 at line 1 column 14"},
      {"server_port: !!str 1\n", "server_port: invalid type: string \"1\", expected u16 at line 1 column 14"},
      {"server_port: 1\ngstreamer:\n  elements:\n    webrtcbin:\n      latency: 65536\n",
       "gstreamer.elements.webrtcbin.latency: invalid value: integer `65536`, expected u16 at line 5 column 16"},
      // usize.
      {"server_port: 1\nlog:\n  max_files: -1\n",
       "log.max_files: invalid type: integer `-1`, expected usize at line 3 column 14"},
      {"server_port: 1\nlog:\n  max_files: 18446744073709551616\n",
       "log.max_files: invalid value: integer `18446744073709551616`, expected usize at line 3 column 14"},
      {"server_port: 1\nlog:\n  max_files: '3'\n",
       "log.max_files: invalid type: string \"3\", expected usize at line 3 column 14"},
      // Booleans.
      {"server_port: 1\naudio_enabled: yes\n",
       "audio_enabled: invalid type: string \"yes\", expected a boolean at line 2 column 16"},
      {"server_port: 1\naudio_enabled: \"true\"\n",
       "audio_enabled: invalid type: string \"true\", expected a boolean at line 2 column 16"},
      {"server_port: 1\naudio_enabled: 1\n",
       "audio_enabled: invalid type: integer `1`, expected a boolean at line 2 column 16"},
      {"server_port: 1\ngstreamer: {elements: {rtph264depay: {request-keyframe: tRUE}}}\n",
       "gstreamer.elements.rtph264depay.request-keyframe: invalid type: string \"tRUE\", expected a boolean at line 2 "
       "column 57"},
      // Text.
      {"server_port: 1\nlog:\n  level: [debug]\n",
       "log.level: invalid type: sequence, expected a string at line 3 column 10"},
      {"server_port: 1\ngstreamer: {GST_DEBUG_FILE: {a: b}}\n",
       "gstreamer.GST_DEBUG_FILE: invalid type: map, expected a string at line 2 column 29"},
      // Null tag with other text.
      {"server_port: 1\nlog: !!null x\n", "log: invalid value: string \"x\", expected null at line 2 column 6"},
      // Records.
      {"server_port: 1\nlog: debug\n",
       "log: invalid type: string \"debug\", expected struct LogConfiguration at line 2 column 6"},
      {"server_port: 1\nlog: \"\"\n",
       "log: invalid type: string \"\", expected struct LogConfiguration at line 2 column 6"},
      {"server_port: 1\ngstreamer: []\n",
       "gstreamer: invalid type: sequence, expected struct GStreamerConfiguration at line 2 column 12"},
      {"server_port: 1\ngstreamer: {elements: 5}\n",
       "gstreamer.elements: invalid type: integer `5`, expected struct GStreamerElementsConfiguration at line 2 column "
       "23"},
      {"server_port: 1\ngstreamer: {elements: {webrtcbin: false}}\n",
       "gstreamer.elements.webrtcbin: invalid type: boolean `false`, expected struct WebRtcBinConfiguration at line 2 "
       "column 35"},
      {"server_port: 1\ngstreamer: {elements: {rtph264depay: 1.5}}\n",
       "gstreamer.elements.rtph264depay: invalid type: floating point `1.5`, expected struct RtpH264DepayConfiguration "
       "at line 2 column 38"},
      // An alias reports the anchored node's position under the alias's path.
      {"base: &p 70000\nserver_port: *p\n",
       "server_port: invalid value: integer `70000`, expected u16 at line 1 column 7"},
      {"server_port: *nowhere\n", "unknown anchor at line 1 column 14"},
      // Faults are reported in reading order: the value fault comes before a later syntax error.
      {"server_port: 70000\nbad: [\n", "server_port: invalid value: integer `70000`, expected u16 at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A success or an unprefixed message also shows up here as a differing string, because
    // cause_of returns markers instead of failing.
    EXPECT_EQ(cause_of(c.yaml), c.cause);
  }
}

// Each input breaks the YAML syntax, some of them inside unknown keys whose values would otherwise
// be skipped.
TEST_F(AppConfigTest, SyntaxErrorsCarryTheParserTextAndPosition) {
  // Also inside values that would be skipped.
  for (const char* text :
       {"server_port: 1\nextra: [1, 2\n", "server_port: 1\n  bad: indent\n", "a: 'open\n", "server_port: 1\n\x01\n"}) {
    SCOPED_TRACE(text);
    std::string cause = cause_of(text);
    // A '<' would mean cause_of returned one of its markers, either because reading succeeded or
    // because the prefix was missing.
    EXPECT_EQ(cause.find('<'), std::string::npos) << cause;
    // Each of these parser causes must include a position introduced by " at ".
    EXPECT_NE(cause.find(" at "), std::string::npos) << cause;
  }
  EXPECT_EQ(cause_of("server_port: 1\nextra: [1, 2\n"),
            "did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at line 2 column 8");
}

TEST_F(AppConfigTest, FileFaults) {
  // The name is never created in the fresh directory, so opening it fails.
  std::string missing = (dir_ / "absent.yaml").string();
  auto r = get_app_config(missing);
  ASSERT_FALSE(r.has_value());
  // For file faults the cause is the system error text followed by its error number.
  EXPECT_EQ(r.error().message(),
            "Failed to read configuration file '" + missing + "': No such file or directory (os error 2)");

  // The byte 0xFF never occurs in valid UTF-8, so the file is refused with a decoding cause rather
  // than a YAML one.
  EXPECT_EQ(cause_of("server_port: 1\nlog: {level: \"\xff\"}\n"), "stream did not contain valid UTF-8");

  // The directory itself is passed as the configuration path.
  auto d = get_app_config(dir_.string());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(),
            "Failed to read configuration file '" + dir_.string() + "': Is a directory (os error 21)");
}

}  // namespace
}  // namespace corvane
