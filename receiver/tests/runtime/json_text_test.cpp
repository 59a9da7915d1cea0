#include "corvane/runtime/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using corvane::append_json_string;
using corvane::json_string;

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\file", R"("C:\\dir\\file")"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", R"("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n")"},
      {"\b\f\t", R"("\b\f\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/</script>", "\"\x7f/</script>\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(json_string(text), expected) << text;
}

TEST(JsonText, AppendsAndRoundTripsThroughAJsonReader) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  for (const std::string& text : {every_ascii, std::string("\xc3\xa9\n\"\\")}) {
    std::string out = R"({"k":)";
    append_json_string(out, text);
    out += "}";
    EXPECT_EQ(nlohmann::json::parse(out).at("k").get<std::string>(), text);
  }
}

}  // namespace
