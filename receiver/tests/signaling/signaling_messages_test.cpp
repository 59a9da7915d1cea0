/*
 * Tests for reading signaling records from JSON text. parse_json_text turns text into a json
 * value, read_record<R> maps that value onto a record type, and debug_string renders values and
 * records as text. The helpers parse, read_ok and read_error chain the first two steps and turn a
 * failed step into a test failure that names the input. A table of ErrorCase rows pins the exact
 * error text for each refused input. The other tests cover object and array forms, null and
 * missing optionals, duplicate keys, number kinds, the nesting bound, and rendering that leaves
 * credentials out.
 */
#include "corvane/signaling/signaling_messages.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::json;

// On a parse failure this records a nonfatal failure and still returns a default json, which is
// null. The caller keeps running, so a following read_record sees null and fails as well.
json parse(std::string_view text) {
  auto value = parse_json_text(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message();
  return value ? std::move(*value) : json();
}

// Goes through parse and then read_record. On failure it reports the text and error and returns a
// value-initialized R, so the comparison that usually follows fails against the expected record
// instead of dereferencing an empty result.
template <class R>
R read_ok(std::string_view text) {
  auto record = read_record<R>(parse(text));
  EXPECT_TRUE(record.has_value()) << text << ": " << record.error().message();
  return record ? std::move(*record) : R{};
}

// The error text of reading `text` as R, or "<read>" when it was read.
template <class R>
std::string read_error(std::string_view text) {
  // Only the message is kept, so a row passes whatever path produced the error. Text that does not
  // parse would first raise a failure inside parse, and the row would then see the error for
  // reading null as R.
  auto record = read_record<R>(parse(text));
  return record ? std::string("<read>") : record.error().message();
}

// One table row. name is streamed on a mismatch to identify the row, read picks the record type
// through one of the read_error instantiations below, text is the JSON input, and error is the
// exact expected message.
struct ErrorCase {
  const char* name;
  std::string (*read)(std::string_view);
  const char* text;
  const char* error;
};

// Each constant points to one instantiation of read_error, whose signature matches
// ErrorCase::read, so a row picks its record type by a short name.
constexpr auto init_session = read_error<InitSessionResponseSignalingMessage>;
constexpr auto error_message = read_error<ErrorSignalingMessage>;
constexpr auto signaling = read_error<SignalTargetToClientSignalingMessage>;
constexpr auto sdp_offer = read_error<SetSdpOfferRequestData>;
constexpr auto ice_candidate = read_error<AddIceCandidateRequestData>;
constexpr auto ice_params = read_error<AddIceCandidateRequestParams>;
constexpr auto sdp_answer = read_error<SetSdpAnswerResponseData>;
constexpr auto stun_server = read_error<StunServer>;

// The rows also fix which problem wins when there are several. Missing fields are reported in
// declaration order, so reason comes before code. A bad value beats a missing field. Among bad
// values, the key first in byte order is reported: targetId is 2 and accessToken is 1, and the
// error names `1` because "accessToken" sorts before "targetId". For sdpMLineIndex, 4294967296 is
// one past the u32 maximum and gives an invalid value. 18446744073709551616 is past the u64
// maximum, so it is parsed as a float and gives an invalid type instead.
const ErrorCase error_cases[] = {
    // Kinds of the value met, as named in the error text.
    {"null envelope", signaling, "null", "invalid type: null, expected struct SignalTargetToClientSignalingMessage"},
    {"boolean envelope", signaling, "false",
     "invalid type: boolean `false`, expected struct SignalTargetToClientSignalingMessage"},
    {"float envelope", init_session, "1.5",
     "invalid type: floating point `1.5`, expected struct InitSessionResponseSignalingMessage"},
    {"string envelope", error_message, R"("a\"b\\c\n")",
     R"(invalid type: string "a\"b\\c\n", expected struct ErrorSignalingMessage)"},
    {"null required text", signaling, R"({"type":null})", "invalid type: null, expected a string"},
    {"array as text", signaling, R"({"type":[]})", "invalid type: sequence, expected a string"},
    {"object as optional text", signaling, R"({"type":"signaling","correlationId":{}})",
     "invalid type: map, expected a string"},
    {"true as text", error_message, R"({"type":true})", "invalid type: boolean `true`, expected a string"},

    // Error envelope.
    {"numeric code", error_message, R"({"type":"error","reason":"r","code":404})",
     "invalid type: integer `404`, expected a string"},
    {"no reason", error_message, R"({"type":"error","code":"c"})", "missing field `reason`"},
    {"no code", error_message, R"({"type":"error","reason":"r"})", "missing field `code`"},
    {"no reason nor code: declaration order", error_message, R"({"type":"error"})", "missing field `reason`"},

    // initSession answer.
    {"no targetId", init_session, R"({"type":"initSession","stunServers":[],"turnServers":[]})",
     "missing field `targetId`"},
    {"no targetId nor stunServers", init_session, R"({"type":"initSession","turnServers":[]})",
     "missing field `targetId`"},
    {"empty object", init_session, "{}", "missing field `type`"},
    {"first bad key in byte order wins", init_session,
     R"({"type":"initSession","targetId":2,"accessToken":1,"stunServers":[],"turnServers":[]})",
     "invalid type: integer `1`, expected a string"},
    {"bad value beats missing field", init_session, R"({"stunServers":{}})", "invalid type: map, expected a sequence"},
    {"stunServers as object", init_session,
     R"({"type":"initSession","targetId":"t","stunServers":{},"turnServers":[]})",
     "invalid type: map, expected a sequence"},
    {"stun entry a number", init_session,
     R"({"type":"initSession","targetId":"t","stunServers":[{"urls":[]},7],"turnServers":[]})",
     "invalid type: integer `7`, expected struct StunServer"},
    {"url a number", init_session,
     R"({"type":"initSession","targetId":"t","stunServers":[{"urls":["a",3]}],"turnServers":[]})",
     "invalid type: integer `3`, expected a string"},
    {"turn entry without password", init_session,
     R"({"type":"initSession","targetId":"t","stunServers":[],"turnServers":[{"urls":[],"username":"u"}]})",
     "missing field `password`"},
    {"params without type", init_session,
     R"({"type":"initSession","targetId":"t","stunServers":[],"turnServers":[],
         "data":{"apiVersion":"1","sessionId":"s","method":"initSession","params":{"videoReceive":true}}})",
     "missing field `type`"},
    {"nested failure wins over later keys", init_session,
     R"({"data":{"apiVersion":"1","sessionId":"s","method":"m","params":{"type":"x"},"type":5}})",
     "invalid type: integer `5`, expected a string"},
    {"data a string", init_session,
     R"({"type":"initSession","targetId":"t","stunServers":[],"turnServers":[],"data":"x"})",
     R"(invalid type: string "x", expected struct InitSessionRequestData)"},

    // sdpMLineIndex as unsigned 32-bit.
    {"u32 too large", ice_params, R"({"candidate":"c","sdpMLineIndex":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {"u32 negative", ice_params, R"({"candidate":"c","sdpMLineIndex":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"u32 as float", ice_params, R"({"candidate":"c","sdpMLineIndex":1.0})",
     "invalid type: floating point `1.0`, expected u32"},
    {"u32 as huge integer", ice_params, R"({"candidate":"c","sdpMLineIndex":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
    {"u32 as digits", ice_params, R"({"candidate":"c","sdpMLineIndex":"12"})",
     R"(invalid type: string "12", expected u32)"},
    {"u32 as null", ice_params, R"({"candidate":"c","sdpMLineIndex":null})", "invalid type: null, expected u32"},
    {"u32 inside request data", ice_candidate,
     R"({"apiVersion":"1","method":"addIceCandidate","sessionId":"s","params":{"candidate":"c","sdpMLineIndex":-7}})",
     "invalid value: integer `-7`, expected u32"},

    // Array form.
    {"array too short", sdp_offer, R"({"apiVersion":"1","method":"m","sessionId":"s","params":["offer"]})",
     "invalid length 1, expected struct SetSdpOfferRequestParams with 2 elements"},
    {"array too long", sdp_offer, R"({"apiVersion":"1","method":"m","sessionId":"s","params":["offer","v=0","x"]})",
     "invalid length 3, expected fewer elements in array"},
    {"array element fails before length check", sdp_offer,
     R"({"apiVersion":"1","method":"m","sessionId":"s","params":["offer",1,2]})",
     "invalid type: integer `1`, expected a string"},
    {"empty array, one field", stun_server, "[]", "invalid length 0, expected struct StunServer with 1 element"},
    {"optional fields need their element", signaling, R"(["signaling"])",
     "invalid length 1, expected struct SignalTargetToClientSignalingMessage with 3 elements"},
    {"array of seven short", init_session, R"(["initSession","t",null,[],[],null])",
     "invalid length 6, expected struct InitSessionResponseSignalingMessage with 7 elements"},

    // setSdpAnswer response.
    {"answer without data", sdp_answer,
     R"({"apiVersion":"1","type":"response","method":"setSdpAnswer","sessionId":"s"})", "missing field `data`"},
    {"offer params without type", sdp_offer,
     R"({"apiVersion":"1","method":"m","sessionId":"s","params":{"sdp":"v=0"}})", "missing field `type`"},
};

// EXPECT rather than ASSERT, so every row runs and each mismatch prints its own row name.
TEST(SignalingMessagesTest, RefusedValuesGiveTheirErrorText) {
  for (const auto& c : error_cases) {
    EXPECT_EQ(c.read(c.text), c.error) << c.name;
  }
}

// Every field is set, plus an unknown nested key, "extra". The credential values contain "SECRET"
// so the rendering test can search for that substring.
const char* const full_answer = R"({
  "type": "initSession",
  "targetId": "cam-1",
  "accessToken": "SECRET-TOKEN",
  "stunServers": [{"urls": ["stun:stun.example:3478", "stun:other"]}, {"urls": []}],
  "turnServers": [{"urls": ["turn:turn.example:3478?transport=udp"], "username": "SECRET-USER", "password": "SECRET-PASS"}],
  "correlationId": "corr-1",
  "data": {
    "apiVersion": "1.0",
    "sessionId": "sess-1",
    "method": "initSession",
    "params": {"type": "live", "videoReceive": {"codec": "h264"}, "audioReceive": false},
    "type": "request"
  },
  "extra": {"nested": [null, {"deeper": "x"}]}
})";

// In stun_servers, each inner brace is one StunServer holding only its urls list, and {{}} is a
// server with an empty list. A turn entry is urls, username, password in that order.
InitSessionResponseSignalingMessage expected_full_answer() {
  return {
      .type = "initSession",
      .target_id = "cam-1",
      .access_token = "SECRET-TOKEN",
      .stun_servers = {{{"stun:stun.example:3478", "stun:other"}}, {{}}},
      .turn_servers = {{{"turn:turn.example:3478?transport=udp"}, "SECRET-USER", "SECRET-PASS"}},
      .correlation_id = "corr-1",
      .data =
          InitSessionRequestData{
              .api_version = "1.0",
              .session_id = "sess-1",
              .method = "initSession",
              .params = {.type = "live", .video_receive = json{{"codec", "h264"}}, .audio_receive = json(false)},
              .type = "request",
          },
  };
}

// The object form must read into the same record as the array form below. In the array form,
// fields sit in declaration order, seven for this record, which matches the "array of seven short"
// row.
TEST(SignalingMessagesTest, ReadsInitSessionAnswerInObjectAndArrayForm) {
  EXPECT_EQ(read_ok<InitSessionResponseSignalingMessage>(full_answer), expected_full_answer());

  // The same answer with every record in array form, nested ones included.
  auto from_array = read_ok<InitSessionResponseSignalingMessage>(R"([
    "initSession", "cam-1", "SECRET-TOKEN",
    [[["stun:stun.example:3478", "stun:other"]], [[]]],
    [[["turn:turn.example:3478?transport=udp"], "SECRET-USER", "SECRET-PASS"]],
    "corr-1",
    ["1.0", "sess-1", "initSession", ["live", {"codec": "h264"}, false], "request"]
  ])");
  EXPECT_EQ(from_array, expected_full_answer());
}

// A null or missing optional reads as absent. "targetId":"" and a turn entry of empty strings
// compare equal to defaults. Unknown keys are ignored, including "AccessToken", which differs from
// "accessToken" only in case, and the empty key.
TEST(SignalingMessagesTest, NullAndMissingOptionalsAreAbsentAndUnknownKeysIgnored) {
  auto answer = read_ok<InitSessionResponseSignalingMessage>(
      R"({"type":"initSession","targetId":"","accessToken":null,"correlationId":null,"data":null,
          "stunServers":[],"turnServers":[{"urls":[],"username":"","password":""}],
          "zzz":[1,{"a":null}],"AccessToken":5,"":null})");
  InitSessionResponseSignalingMessage expected;
  expected.type = "initSession";
  expected.turn_servers = {TurnServer{}};
  EXPECT_EQ(answer, expected);

  // A json-typed optional given null, videoReceive here, becomes absent rather than holding a json
  // null. audioReceive, which is left out, is absent too.
  auto data = read_ok<InitSessionRequestData>(
      R"({"apiVersion":"1","sessionId":"s","method":"m","params":{"type":"t","videoReceive":null},"type":null})");
  EXPECT_FALSE(data.type.has_value());
  EXPECT_FALSE(data.params.video_receive.has_value());
  EXPECT_FALSE(data.params.audio_receive.has_value());

  auto error = read_ok<ErrorSignalingMessage>(R"({"type":"error","reason":"gone","code":"404","targetId":null})");
  EXPECT_EQ(error, (ErrorSignalingMessage{"error", "gone", "404", std::nullopt, std::nullopt}));

  auto envelope = read_ok<SignalTargetToClientSignalingMessage>(R"({"type":"signaling","data":null})");
  EXPECT_EQ(envelope, (SignalTargetToClientSignalingMessage{"signaling", std::nullopt, std::nullopt}));
}

// With duplicate keys the last occurrence wins, and only that occurrence is type-checked. The
// earlier integer 404 is accepted because "late" replaces it, while the reverse order below is
// refused.
TEST(SignalingMessagesTest, DuplicateKeyKeepsLastOccurrence) {
  auto error = read_ok<ErrorSignalingMessage>(
      R"({"type":"error","reason":"r","code":404,"code":"late","correlationId":"a","correlationId":"b"})");
  EXPECT_EQ(error.code, "late");
  EXPECT_EQ(error.correlation_id, "b");

  EXPECT_EQ(error_message(R"({"type":"error","reason":"r","code":"early","code":1})"),
            "invalid type: integer `1`, expected a string");
}

TEST(SignalingMessagesTest, ReadsCameraDataRecords) {
  auto offer = read_ok<SetSdpOfferRequestData>(
      R"({"apiVersion":"1","type":"request","method":"setSdpOffer","sessionId":"s","params":{"type":"offer","sdp":"v=0\r\n"}})");
  EXPECT_EQ(offer, (SetSdpOfferRequestData{"1", "request", "setSdpOffer", "s", {"offer", "v=0\r\n"}}));

  auto offer_array =
      read_ok<SetSdpOfferRequestData>(R"({"apiVersion":"1","method":"m","sessionId":"s","params":["offer","v=0"]})");
  EXPECT_EQ(offer_array.params, (SetSdpOfferRequestParams{"offer", "v=0"}));
  EXPECT_FALSE(offer_array.type.has_value());

  // Both ends of the u32 range are accepted, 0 and 4294967295. This pairs with the too-large and
  // negative rows in the table.
  for (auto [text, index] : {std::pair{"0", 0u}, {"4294967295", 4294967295u}}) {
    auto candidate = read_ok<AddIceCandidateRequestData>(
        std::string(R"({"apiVersion":"1","type":"request","method":"addIceCandidate","sessionId":"s",)") +
        R"("params":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":)" + text + "}}");
    EXPECT_EQ(candidate.params.sdp_m_line_index, index) << text;
    EXPECT_EQ(candidate.params.candidate, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  }

  auto answer = read_ok<SetSdpAnswerResponseData>(
      R"({"apiVersion":"1","type":"response","method":"setSdpAnswer","sessionId":"s","data":null})");
  EXPECT_TRUE(answer.data.is_null());
  EXPECT_EQ(answer.session_id, "s");

  // The generic data object is kept as json. Comparing it with text that lists the keys in another
  // order passes, because nlohmann::json objects are ordered by key.
  auto envelope = read_ok<SignalTargetToClientSignalingMessage>(
      R"({"type":"signaling","correlationId":"c","data":{"b":[1,-2,1.5],"a":"x"}})");
  EXPECT_EQ(envelope.data, json::parse(R"({"a":"x","b":[1,-2,1.5]})"));
}

// 18446744073709551615 is the u64 maximum and stays unsigned, and one more becomes a float.
// -9223372036854775808 is the i64 minimum and stays a signed integer. Both 1.0 and 1e2 are floats.
TEST(SignalingMessagesTest, ParseKeepsNumberFormsAndBoundsNesting) {
  auto numbers = parse(R"([1, -1, 1.0, 1e2, 18446744073709551615, 18446744073709551616, -9223372036854775808])");
  ASSERT_EQ(numbers.size(), 7u);
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  EXPECT_TRUE(numbers[1].is_number_integer() && !numbers[1].is_number_unsigned());
  EXPECT_TRUE(numbers[2].is_number_float());
  EXPECT_TRUE(numbers[3].is_number_float());
  EXPECT_TRUE(numbers[4].is_number_unsigned());
  EXPECT_TRUE(numbers[5].is_number_float());
  EXPECT_TRUE(numbers[6].is_number_integer());

  // nested(d) builds d opening brackets followed by d closing ones, so the depth is exactly d.
  // max_json_depth levels are accepted and one more is refused with a message naming 128.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_text(nested(max_json_depth)).has_value());
  auto too_deep = parse_json_text(nested(max_json_depth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "JSON nesting deeper than 128 levels");
  // A million unclosed braces must come back as an error. The test only asks that the call returns
  // a failure.
  EXPECT_FALSE(parse_json_text(std::string(1'000'000, '{')).has_value());

  // The inputs are an empty string, an unclosed object, a trailing comma, a number out of double
  // range, a byte that is not valid UTF-8, text after the value, and single quotes. Each message
  // must carry nlohmann's "[json.exception." prefix, so the parser's own error is passed on.
  for (const char* bad : {"", "{", "{\"a\":1,}", "1e400", "\"\xff\"", "[1] x", "{'a':1}"}) {
    auto result = parse_json_text(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_NE(result.error().message().find("[json.exception."), std::string::npos) << result.error().message();
  }
}

// An optional renders as None or Some(...), and strings appear quoted inside both optionals and
// lists.
TEST(SignalingMessagesTest, OptionalAndListRendering) {
  EXPECT_EQ(debug_string(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_string(std::optional<std::string>("request")), R"(Some("request"))");
  EXPECT_EQ(debug_string(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<std::string>{"turn:a", "turns:b"}), R"(["turn:a", "turns:b"])");
}

// access_token and the turn username and password are left out of the text entirely, not masked.
// The find for "SECRET" checks that none of the three values appears anywhere. Json values render
// as Object, String and Bool wrappers.
TEST(SignalingMessagesTest, InitSessionAnswerRenderingLeavesOutCredentials) {
  auto rendered = debug_string(expected_full_answer());
  EXPECT_EQ(
      rendered,
      R"(InitSessionResponseSignalingMessage { type: "initSession", target_id: "cam-1", )"
      R"(stun_servers: [StunServer { urls: ["stun:stun.example:3478", "stun:other"] }, StunServer { urls: [] }], )"
      R"(turn_servers: [TurnServer { urls: ["turn:turn.example:3478?transport=udp"] }], correlation_id: Some("corr-1"), )"
      R"(data: Some(InitSessionRequestData { api_version: "1.0", session_id: "sess-1", method: "initSession", )"
      R"(params: InitSessionRequestParams { type: "live", video_receive: Some(Object {"codec": String("h264")}), )"
      R"(audio_receive: Some(Bool(false)) }, type: Some("request") }) })");
  EXPECT_EQ(rendered.find("SECRET"), std::string::npos);

  // A default-built record still shows every field that is rendered: target_id as an empty quoted
  // string and the optionals as None.
  InitSessionResponseSignalingMessage bare;
  bare.type = "initSession";
  EXPECT_EQ(debug_string(bare),
            R"(InitSessionResponseSignalingMessage { type: "initSession", target_id: "", stun_servers: [], )"
            R"(turn_servers: [], correlation_id: None, data: None })");
}

// Keys render sorted, so "z" appears last although the input gives it first. Numbers keep their
// form, with 7 and 1.0 written differently. Quotes and newlines inside strings are escaped again,
// in both correlation_id and data.
TEST(SignalingMessagesTest, SignalingEnvelopeRenderingShowsGenericData) {
  auto envelope = read_ok<SignalTargetToClientSignalingMessage>(
      R"({"type":"signaling","correlationId":"c\"1","data":{"z":null,"b":[true,false,7,-3,1.0,0.5],"a":"x\ny","e":{},"f":[]}})");
  EXPECT_EQ(
      debug_string(envelope),
      R"(SignalTargetToClientSignalingMessage { type: "signaling", correlation_id: Some("c\"1"), data: Some(Object {)"
      R"("a": String("x\ny"), "b": Array [Bool(true), Bool(false), Number(7), Number(-3), Number(1.0), Number(0.5)], )"
      R"("e": Object {}, "f": Array [], "z": Null}) })");

  // The envelope is built directly, not read, so rendering does not depend on a parse having
  // happened.
  EXPECT_EQ(debug_string(SignalTargetToClientSignalingMessage{"signaling", std::nullopt, std::nullopt}),
            R"(SignalTargetToClientSignalingMessage { type: "signaling", correlation_id: None, data: None })");
}

}  // namespace
}  // namespace corvane
