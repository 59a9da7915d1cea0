#include "corvane/signaling/signaling_server_message.hpp"

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using nlohmann::ordered_json;

TEST(SignalingServerMessageTest, EnvelopeMembersInOrderAndAbsentOnesLeftOut) {
  struct Case {
    const char* name;
    SignalingServerMessage message;
    const char* text;
  };
  const Case cases[] = {
      {"hello", {"hello", "c-1", std::nullopt, std::nullopt}, R"({"type":"hello","correlationId":"c-1"})"},
      {"data without target",
       {"signaling", "c", std::nullopt, R"({"a":1})"},
       R"({"type":"signaling","correlationId":"c","data":{"a":1}})"},
      {"target without data",
       {"signaling", "c", "cam", std::nullopt},
       R"({"type":"signaling","correlationId":"c","targetId":"cam"})"},
      {"all four",
       {"initSession", "c", "cam", R"({"method":"initSession"})"},
       R"({"type":"initSession","correlationId":"c","targetId":"cam","data":{"method":"initSession"}})"},
      {"empty texts", {"", "", "", std::nullopt}, R"({"type":"","correlationId":"","targetId":""})"},
      {"data copied byte for byte",
       {"signaling", "c", "t", "{ \"sdp\" :\n\"v=0\\r\\n\" }"},
       "{\"type\":\"signaling\",\"correlationId\":\"c\",\"targetId\":\"t\",\"data\":{ \"sdp\" :\n\"v=0\\r\\n\" }}"},
      {"data not checked",
       {"signaling", "c", "t", "not json"},
       R"({"type":"signaling","correlationId":"c","targetId":"t","data":not json})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_message_text(c.message), c.text) << c.name;
  }
}

TEST(SignalingServerMessageTest, EscapedTextsReadBackToTheSameValues) {
  const std::string awkward[] = {
      "quote\"inside",
      "back\\slash",
      "line\nfeed\r\n",
      "tab\tand\bbell\x07\x1f",
      std::string("nul\0x", 5),
      "caf\xc3\xa9 \xe2\x82\xac \x7f",
      "</script>",
  };
  for (const auto& text : awkward) {
    SignalingServerMessage message{"signaling", text, text, R"({"k":"v"})"};
    auto envelope = get_message_text(message);
    EXPECT_EQ(envelope.find('\n'), std::string::npos) << envelope;
    auto parsed = ordered_json::parse(envelope);
    ASSERT_TRUE(parsed.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "correlationId", "targetId", "data"}));
    EXPECT_EQ(parsed["correlationId"], text);
    EXPECT_EQ(parsed["targetId"], text);
    EXPECT_EQ(parsed["data"], ordered_json({{"k", "v"}}));
  }
  EXPECT_EQ(get_message_text({"a\"b", "\\\n\x01", std::nullopt, std::nullopt}),
            R"({"type":"a\"b","correlationId":"\\\n\u0001"})");
}

TEST(SignalingServerMessageTest, CreateSignalingMessageFillsAllFour) {
  auto message = create_signaling_message("corr", "cam", R"({"x":1})");
  EXPECT_EQ(message, (SignalingServerMessage{"signaling", "corr", "cam", R"({"x":1})"}));
  EXPECT_EQ(get_message_text(message),
            R"({"type":"signaling","correlationId":"corr","targetId":"cam","data":{"x":1}})");
}

TEST(SignalingServerMessageTest, UuidsAreVersion4AndDistinctAcrossThreads) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  constexpr int threads = 4, per_thread = 250;
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&made, t] {
      for (int i = 0; i < per_thread; ++i) made[t].push_back(new_uuid_v4());
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> seen;
  for (const auto& list : made) {
    for (const auto& id : list) {
      EXPECT_TRUE(std::regex_match(id, form)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace corvane
