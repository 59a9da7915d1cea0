/*
 * Exercises the readers and writer declared in types.hpp by feeding from_json literal JSON and
 * comparing either the typed result or the exact text of its error. The signaling-server command
 * is checked at two levels: an error inside one list entry only moves that entry into
 * rejectedSignalingServers, while an error in the command itself, or in the JSON syntax, fails the
 * whole read. The publish command, which has no members, and the stream-server-info writer get
 * smaller checks of the same kind. Small helpers splice text into otherwise valid JSON so each
 * case changes one thing.
 */
#include "kvo_service_api/types.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kvo_service_api {
namespace {

using UseServers = OstrelStreamingUseSignalingServersCommandV1;
using Entry = OstrelStreamingUseSignalingServersCommandV1SignalingServers;
using Validation = OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation;
using PublishCommand = OstrelStreamingPublishStreamServerInfoCommandV1;

// One list entry with `member` spliced in after the five required members.
std::string entry(const std::string& port = "443", const std::string& member = "") {
  // The five members are id, address, port, username and password in that order, the same order
  // the positional array form uses later; `port` is pasted unquoted so a case can pass a float,
  // negative, quoted or boolean value, and `member` must begin with a comma because it follows the
  // password directly.
  return R"({"id":"s1","address":"signal.example","port":)" + port + R"(,"username":"user","password":"cGFzcw==")" +
         member + "}";
}
// `entries` is pasted in as it is, so callers join several entries with commas themselves.
std::string command(const std::string& entries) { return R"({"signalingServers":[)" + entries + "]}"; }

// An unknown member is skipped even when its value is nested, an absent
// serverCertificateValidation reads as nullopt, and port 0 and empty strings are taken as they
// are.
TEST(UseSignalingServersReader, ReadsEntriesInOrderAndSkipsUnknownMembers) {
  auto read = from_json<UseServers>(
      command(entry("443", R"(,"extra":{"nested":[1,2]})") + "," +
              R"({"id":"s2","address":"b","port":0,"username":"","password":"","serverCertificateValidation":"Off"})"));
  // gtest evaluates the streamed message only when the assertion fails, which is the only case
  // where error() holds a value.
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->signalingServers.size(), 2u);
  EXPECT_EQ(read->signalingServers[0], (Entry{"s1", "signal.example", 443, "user", "cGFzcw==", std::nullopt}));
  EXPECT_EQ(read->signalingServers[1], (Entry{"s2", "b", 0, "", "", Validation::Off}));
}

// The validation member may be absent, null, a bare variant name, or an object mapping one variant
// name to null; the first two both read as nullopt.
TEST(UseSignalingServersReader, AcceptsEveryValidationForm) {
  struct Case {
    std::string member;
    std::optional<Validation> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {R"(,"serverCertificateValidation":null)", std::nullopt},
      {R"(,"serverCertificateValidation":"On")", Validation::On},
      {R"(,"serverCertificateValidation":"IgnoreAddress")", Validation::IgnoreAddress},
      {R"(,"serverCertificateValidation":"Off")", Validation::Off},
      {R"(,"serverCertificateValidation":{"Off":null})", Validation::Off},
      {R"(,"serverCertificateValidation":{"IgnoreAddress":null})", Validation::IgnoreAddress},
  };
  for (const auto& c : cases) {
    auto read = from_json<UseServers>(command(entry("443", c.member)));
    ASSERT_TRUE(read.has_value()) << c.member << ": " << read.error().text;
    EXPECT_EQ(read->signalingServers.at(0).serverCertificateValidation, c.expected) << c.member;
  }
}

// The command may also be a one-element array holding the list, and each entry a six-element array
// in field order with the validation last; white space and a newline around the document are
// ignored.
TEST(UseSignalingServersReader, AcceptsArrayFormsAndSurroundingWhiteSpace) {
  auto read = from_json<UseServers>(R"( [[["s1","a",8443,"u","p",null],["s2","b",1,"u","p","IgnoreAddress"]]] )"
                                    "\n");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->signalingServers.size(), 2u);
  EXPECT_EQ(read->signalingServers[0], (Entry{"s1", "a", 8443, "u", "p", std::nullopt}));
  EXPECT_EQ(read->signalingServers[1].serverCertificateValidation, Validation::IgnoreAddress);

  // A repeated unknown member is accepted; only known members are checked for duplicates, as the
  // cases further down show.
  auto empty = from_json<UseServers>(R"({"signalingServers":[],"x":1,"x":2})");
  ASSERT_TRUE(empty.has_value()) << empty.error().text;
  EXPECT_TRUE(empty->signalingServers.empty());

  // The port is read as a full unsigned 64-bit value with no narrowing to a TCP port range:
  // 18446744073709551615 is 2^64 - 1 and comes back intact.
  auto max_port = from_json<UseServers>(command(entry("18446744073709551615")));
  ASSERT_TRUE(max_port.has_value()) << max_port.error().text;
  EXPECT_EQ(max_port->signalingServers[0].port, 18446744073709551615u);
}

// A record that cannot be read is left out on its own, with the reader's
// text and its id when it names one as a string; the others are read.
TEST(UseSignalingServersReader, LeavesOutABadRecordAlone) {
  // Type name the reader puts into errors about a whole entry.
  const std::string entries = "OstrelStreamingUseSignalingServersCommandV1SignalingServers";
  struct Case {
    std::string record;
    std::optional<std::string> id;
    std::string error;
  };
  // The cases pin the reader's order: the first absent field in declaration order is named (id
  // before address before port), a wrong type met while reading wins over any absent field,
  // variant names are case-sensitive, a variant object must map exactly one name to null, and the
  // array form needs all six slots although the object form does not. The id is reported only when
  // it is a string, and with two ids the later one is reported.
  const Case cases[] = {
      {entry("443.0"), "s1", "invalid type: floating point `443.0`, expected u64"},
      {entry("-1"), "s1", "invalid value: integer `-1`, expected u64"},
      {entry("\"443\""), "s1", R"(invalid type: string "443", expected u64)"},
      {entry("true"), "s1", "invalid type: boolean `true`, expected u64"},
      {entry("443", R"(,"serverCertificateValidation":"off")"), "s1",
       "unknown variant `off`, expected one of `On`, `IgnoreAddress`, `Off`"},
      {entry("443", R"(,"serverCertificateValidation":{"off":null})"), "s1",
       "unknown variant `off`, expected one of `On`, `IgnoreAddress`, `Off`"},
      {entry("443", R"(,"serverCertificateValidation":{"Off":1})"), "s1", "invalid type: integer `1`, expected unit"},
      {entry("443", R"(,"serverCertificateValidation":{"Off":null,"On":null})"), "s1",
       "invalid value: map, expected map with a single key"},
      {entry("443", R"(,"serverCertificateValidation":2)"), "s1",
       "invalid type: integer `2`, expected enum "
       "OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation"},
      {R"({"id":"s2","address":"b","port":1,"username":"u"})", "s2", "missing field `password`"},
      {R"({"password":"p","username":"u"})", std::nullopt, "missing field `id`"},
      {R"({"id":"a","username":"u","password":"p"})", "a", "missing field `address`"},
      {R"({"id":"x","address":7})", "x", "invalid type: integer `7`, expected a string"},
      {entry("443", R"(,"id":"again")"), "again", "duplicate field `id`"},
      {entry("443", R"(,"serverCertificateValidation":null,"serverCertificateValidation":"On")"), "s1",
       "duplicate field `serverCertificateValidation`"},
      {R"({"id":5,"address":"a","port":1,"username":"u","password":"p"})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"("x")", std::nullopt, R"(invalid type: string "x", expected struct )" + entries},
      {R"(["s1","a",1,"u","p"])", std::nullopt, "invalid length 5, expected struct " + entries + " with 6 elements"},
  };
  // Each bad record sits between two good copies, so index 1 shows rejected positions count from
  // zero across the whole list, and the good entries on both sides survive.
  const Entry good{"g", "good.example", 1, "u", "p", std::nullopt};
  const std::string good_json = R"({"id":"g","address":"good.example","port":1,"username":"u","password":"p"})";
  for (const auto& c : cases) {
    auto read = from_json<UseServers>(command(good_json + "," + c.record + "," + good_json));
    ASSERT_TRUE(read.has_value()) << c.record << ": " << read.error().text;
    EXPECT_EQ(read->signalingServers, (std::vector<Entry>{good, good})) << c.record;
    ASSERT_EQ(read->rejectedSignalingServers.size(), 1u) << c.record;
    const auto& rejected = read->rejectedSignalingServers[0];
    EXPECT_EQ(rejected.index, 1u);
    EXPECT_EQ(rejected.id, c.id) << c.record;
    EXPECT_EQ(rejected.reason, c.error) << c.record;
  }
}

// Errors at the command level are not contained per entry: a repeated or absent signalingServers,
// a non-list value, an array form whose length is not one, or a non-object all fail the read.
// Nesting 200 arrays deep inside an unknown member still trips the reader's depth limit, so
// skipping a member does not skip the depth check.
TEST(UseSignalingServersReader, RejectsTheWholeCommandWithTheReadersText) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"signalingServers":[],"signalingServers":[]})", "duplicate field `signalingServers`"},
      {"{}", "missing field `signalingServers`"},
      {R"({"signalingServers":{}})", "invalid type: map, expected a sequence"},
      {R"({"signalingServers":null})", "invalid type: null, expected a sequence"},
      {"[]", "invalid length 0, expected struct OstrelStreamingUseSignalingServersCommandV1 with 1 element"},
      {"[[],[]]", "invalid length 2, expected struct OstrelStreamingUseSignalingServersCommandV1 with 1 element"},
      {R"("x")", R"(invalid type: string "x", expected struct OstrelStreamingUseSignalingServersCommandV1)"},
      {"null", "invalid type: null, expected struct OstrelStreamingUseSignalingServersCommandV1"},
      {"{\"signalingServers\":[],\"deep\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto read = from_json<UseServers>(c.body);
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().text, c.error) << c.body;
  }
}

// Empty text, trailing garbage, truncation, an invalid UTF-8 byte inside a string and a trailing
// comma all fail before any field is looked at.
TEST(UseSignalingServersReader, SyntaxFaultsAreReportedByTheParser) {
  const std::string cases[] = {
      "",
      R"({"signalingServers":[]} x)",
      R"({"signalingServers":[)",
      "{\"signalingServers\":[],\"x\":\"\xff\"}",
      R"({"signalingServers":[],})",
  };
  for (const auto& body : cases) {
    auto read = from_json<UseServers>(body);
    ASSERT_FALSE(read.has_value()) << body;
    // rfind from position 0 tests for a prefix: the text must start with "parse error" and must
    // not carry the bracketed exception tag.
    EXPECT_EQ(read.error().text.rfind("parse error", 0), 0u) << read.error().text;
    EXPECT_EQ(read.error().text.find("[json.exception"), std::string::npos) << read.error().text;
  }
}

// The publish command has no members, so any object is accepted whatever it contains, and the
// array form is accepted only when it is empty, matching zero elements.
TEST(PublishStreamServerInfoReader, AcceptsAnyObjectAndTheEmptyArrayOnly) {
  for (const std::string body : {"{}", R"({"tcpPort":"x","a":[1,{}],"a":null})", "[]", " \t{}\r\n"}) {
    auto read = from_json<PublishCommand>(body);
    EXPECT_TRUE(read.has_value()) << body << ": " << read.error().text;
  }
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"[1]", "invalid length 1, expected struct OstrelStreamingPublishStreamServerInfoCommandV1 with 0 elements"},
      {"null", "invalid type: null, expected struct OstrelStreamingPublishStreamServerInfoCommandV1"},
      {R"("x")", R"(invalid type: string "x", expected struct OstrelStreamingPublishStreamServerInfoCommandV1)"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct OstrelStreamingPublishStreamServerInfoCommandV1"},
      {"false", "invalid type: boolean `false`, expected struct OstrelStreamingPublishStreamServerInfoCommandV1"},
  };
  for (const auto& c : cases) {
    auto read = from_json<PublishCommand>(c.body);
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().text, c.error);
  }
  // Empty input is a syntax error, so only the failure is checked here, not its text.
  EXPECT_FALSE(from_json<PublishCommand>("").has_value());
  // debug_text of the memberless command is just its type name.
  EXPECT_EQ(debug_text(PublishCommand{}), "OstrelStreamingPublishStreamServerInfoCommandV1");
}

// Output is compact, with no spaces, and tcpPort is written as a bare number.
TEST(StreamServerInfoWriter, WritesCompactJson) {
  EXPECT_EQ(to_json(OstrelStreamingStreamServerInfoEventV1{443}), R"({"tcpPort":443})");
  EXPECT_EQ(to_json(OstrelStreamingStreamServerInfoEventV1{65535}), R"({"tcpPort":65535})");
}

}  // namespace
}  // namespace kvo_service_api
