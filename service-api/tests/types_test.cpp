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
  return R"({"id":"s1","address":"signal.example","port":)" + port + R"(,"username":"user","password":"cGFzcw==")" +
         member + "}";
}
std::string command(const std::string& entries) { return R"({"signalingServers":[)" + entries + "]}"; }

TEST(UseSignalingServersReader, ReadsEntriesInOrderAndSkipsUnknownMembers) {
  auto read = from_json<UseServers>(
      command(entry("443", R"(,"extra":{"nested":[1,2]})") + "," +
              R"({"id":"s2","address":"b","port":0,"username":"","password":"","serverCertificateValidation":"Off"})"));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->signalingServers.size(), 2u);
  EXPECT_EQ(read->signalingServers[0], (Entry{"s1", "signal.example", 443, "user", "cGFzcw==", std::nullopt}));
  EXPECT_EQ(read->signalingServers[1], (Entry{"s2", "b", 0, "", "", Validation::Off}));
}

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

TEST(UseSignalingServersReader, AcceptsArrayFormsAndSurroundingWhiteSpace) {
  auto read = from_json<UseServers>(R"( [[["s1","a",8443,"u","p",null],["s2","b",1,"u","p","IgnoreAddress"]]] )"
                                    "\n");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->signalingServers.size(), 2u);
  EXPECT_EQ(read->signalingServers[0], (Entry{"s1", "a", 8443, "u", "p", std::nullopt}));
  EXPECT_EQ(read->signalingServers[1].serverCertificateValidation, Validation::IgnoreAddress);

  auto empty = from_json<UseServers>(R"({"signalingServers":[],"x":1,"x":2})");
  ASSERT_TRUE(empty.has_value()) << empty.error().text;
  EXPECT_TRUE(empty->signalingServers.empty());

  auto max_port = from_json<UseServers>(command(entry("18446744073709551615")));
  ASSERT_TRUE(max_port.has_value()) << max_port.error().text;
  EXPECT_EQ(max_port->signalingServers[0].port, 18446744073709551615u);
}

TEST(UseSignalingServersReader, RejectsTheWholeCommandWithTheReadersText) {
  const std::string entries = "OstrelStreamingUseSignalingServersCommandV1SignalingServers";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {command(entry("443.0")), "invalid type: floating point `443.0`, expected u64"},
      {command(entry("-1")), "invalid value: integer `-1`, expected u64"},
      {command(entry("\"443\"")), R"(invalid type: string "443", expected u64)"},
      {command(entry("true")), "invalid type: boolean `true`, expected u64"},
      {command(entry("443", R"(,"serverCertificateValidation":"off")")),
       "unknown variant `off`, expected one of `On`, `IgnoreAddress`, `Off`"},
      {command(entry("443", R"(,"serverCertificateValidation":{"off":null})")),
       "unknown variant `off`, expected one of `On`, `IgnoreAddress`, `Off`"},
      {command(entry("443", R"(,"serverCertificateValidation":{"Off":1})")),
       "invalid type: integer `1`, expected unit"},
      {command(entry("443", R"(,"serverCertificateValidation":{"Off":null,"On":null})")),
       "invalid value: map, expected map with a single key"},
      {command(entry("443", R"(,"serverCertificateValidation":2)")),
       "invalid type: integer `2`, expected enum "
       "OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation"},
      // A good entry does not save a command whose other entry is bad.
      {command(entry() + R"(,{"id":"s2","address":"b","port":1,"username":"u"})"), "missing field `password`"},
      {command(R"({"password":"p","username":"u"})"), "missing field `id`"},
      {command(R"({"id":"a","username":"u","password":"p"})"), "missing field `address`"},
      {command(entry("443", R"(,"id":"again")")), "duplicate field `id`"},
      {command(entry("443", R"(,"serverCertificateValidation":null,"serverCertificateValidation":"On")")),
       "duplicate field `serverCertificateValidation`"},
      {R"({"signalingServers":[],"signalingServers":[]})", "duplicate field `signalingServers`"},
      {command(R"({"id":5,"address":"a","port":1,"username":"u","password":"p"})"),
       "invalid type: integer `5`, expected a string"},
      {"{}", "missing field `signalingServers`"},
      {R"({"signalingServers":{}})", "invalid type: map, expected a sequence"},
      {R"({"signalingServers":null})", "invalid type: null, expected a sequence"},
      {R"({"signalingServers":["x"]})", R"(invalid type: string "x", expected struct )" + entries},
      {"[]", "invalid length 0, expected struct OstrelStreamingUseSignalingServersCommandV1 with 1 element"},
      {"[[],[]]", "invalid length 2, expected struct OstrelStreamingUseSignalingServersCommandV1 with 1 element"},
      {R"([[["s1","a",1,"u","p"]]])", "invalid length 5, expected struct " + entries + " with 6 elements"},
      {R"([[["s1","a",1,"u","p",null,7]]])", "invalid length 7, expected struct " + entries + " with 6 elements"},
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
    EXPECT_EQ(read.error().text.rfind("parse error", 0), 0u) << read.error().text;
    EXPECT_EQ(read.error().text.find("[json.exception"), std::string::npos) << read.error().text;
  }
}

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
  EXPECT_FALSE(from_json<PublishCommand>("").has_value());
  EXPECT_EQ(debug_text(PublishCommand{}), "OstrelStreamingPublishStreamServerInfoCommandV1");
}

TEST(StreamServerInfoWriter, WritesCompactJson) {
  EXPECT_EQ(to_json(OstrelStreamingStreamServerInfoEventV1{443}), R"({"tcpPort":443})");
  EXPECT_EQ(to_json(OstrelStreamingStreamServerInfoEventV1{65535}), R"({"tcpPort":65535})");
}

}  // namespace
}  // namespace kvo_service_api
