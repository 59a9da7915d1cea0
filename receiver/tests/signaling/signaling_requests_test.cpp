/*
 * Checks that each request builder yields a record with the expected outer message type,
 * correlation and target ids, and exactly the expected JSON data text. The expected texts cover
 * quotes, CR/LF and backslashes in the outside strings. One table of cases drives a loop test. A
 * second test sends built candidate and answer data back through the JSON parser and the request
 * readers, so what is sent has the same shape as what is accepted.
 */
#include "corvane/signaling/signaling_requests.hpp"

#include <string>

#include <gtest/gtest.h>

#include "corvane/signaling/signaling_messages.hpp"

namespace corvane {
namespace {

// One builder call paired with the outer type it must carry and the exact data text it must
// produce; name labels the SCOPED_TRACE so a failure shows which builder broke.
struct Case {
  const char* name;
  SignalingServerMessage record;
  const char* type;
  const char* data;
};

// Outside texts (ids, SDP, candidates) are escaped as JSON strings; the
// members keep the order the servers were written against.
const Case cases[] = {
    {"initSession with audio", init_session_request("corr", "cam", "sess-1", true), "initSession",
     R"({"apiVersion":"1.0","type":"request","method":"initSession","sessionId":"sess-1",)"
     R"("params":{"type":"live","videoReceive":{},"audioReceive":{"codec":"aac"}}})"},
    {"initSession without audio", init_session_request("corr", "cam", "a\"b", false), "initSession",
     R"({"apiVersion":"1.0","type":"request","method":"initSession","sessionId":"a\"b",)"
     R"("params":{"type":"live","videoReceive":{}}})"},
    {"setSdpAnswer", set_sdp_answer_request("corr", "cam", "sess-1", "v=0\r\no=- 1 \"2\"\r\n"), "signaling",
     R"({"apiVersion":"1.0","type":"request","method":"setSdpAnswer","sessionId":"sess-1",)"
     R"("params":{"type":"answer","sdp":"v=0\r\no=- 1 \"2\"\r\n"}})"},
    {"addIceCandidate request",
     add_ice_candidate_request("corr", "cam", "sess-1", "candidate:1 1 UDP 1 \\x", 4294967295u), "signaling",
     R"({"apiVersion":"1.0","type":"request","method":"addIceCandidate","sessionId":"sess-1",)"
     R"("params":{"candidate":"candidate:1 1 UDP 1 \\x","sdpMLineIndex":4294967295}})"},
    {"addIceCandidate response", add_ice_candidate_response("corr", "cam", "sess-1"), "signaling",
     R"({"apiVersion":"1.0","type":"response","method":"addIceCandidate","sessionId":"sess-1","data":{}})"},
};

// Each case is checked against the same ids "corr" and "cam". The candidate case passes
// 4294967295, the largest 32-bit unsigned value, which must appear as plain digits in
// sdpMLineIndex.
TEST(SignalingRequestsTest, EachRecordHasItsTypeIdsAndDataText) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.message_type, c.type);
    EXPECT_EQ(c.record.correlation_id, "corr");
    EXPECT_EQ(c.record.target_id, "cam");
    ASSERT_TRUE(c.record.data);
    EXPECT_EQ(*c.record.data, c.data);
    // Equal text alone would not catch a bad expectation, so the data is also parsed, which shows
    // the escaping yields valid JSON.
    EXPECT_TRUE(parse_json_text(*c.record.data)) << "not JSON";
    // Builders leave wanted_while empty, so a record is tied to no owner until the caller sets
    // one.
    EXPECT_FALSE(c.record.wanted_while) << "the caller ties the record to its owner";
  }
  // cases[4] is the addIceCandidate response. The full message puts type, correlationId and
  // targetId first and appends the data text unchanged as the last member.
  EXPECT_EQ(
      get_message_text(cases[4].record),
      R"({"type":"signaling","correlationId":"corr","targetId":"cam","data":)" + std::string(cases[4].data) + "}");
}

// Our candidates and answers have the shape we accept from the camera.
TEST(SignalingRequestsTest, WhatWeSendReadsBackWithTheReaders) {
  // The session id holds a newline and the candidate holds quotes. Both pass through escaping and
  // parsing and must come back byte for byte.
  auto candidate = read_add_ice_candidate_request_data(
      *parse_json_text(*add_ice_candidate_request("c", "t", "s\n", "cand \"x\"", 3).data));
  ASSERT_TRUE(candidate) << candidate.error().message();
  EXPECT_EQ(candidate->method, "addIceCandidate");
  EXPECT_EQ(candidate->session_id, "s\n");
  EXPECT_EQ(candidate->params, (AddIceCandidateRequestParams{"cand \"x\"", 3}));

  // The answer is read with the offer reader, since both share one shape; method and params.type
  // come back as written.
  auto answer =
      read_set_sdp_offer_request_data(*parse_json_text(*set_sdp_answer_request("c", "t", "s", "v=0\r\n").data));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->method, "setSdpAnswer");
  EXPECT_EQ(answer->params.type, "answer");
  EXPECT_EQ(answer->params.sdp, "v=0\r\n");
}

}  // namespace
}  // namespace corvane
