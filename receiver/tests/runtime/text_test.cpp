/*
 * Checks the text helpers used for log lines and JSON output: UTF-8 checks and lossy repair, debug
 * quoting, JSON string escaping, credential masking, bounding of outside text, and masking inside
 * JSON reader error messages. Several cases feed text cut short. One test checks that masking and
 * debug quoting work in either order: masking a quoted text must give what quoting the masked text
 * gives. Expected values with raw bytes are split into adjacent literals, because a hex escape
 * followed by a hex digit such as b or a would swallow that digit.
 */
#include "corvane/runtime/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

// index is the byte offset of the first ill-formed subpart and length is its byte count.
// incomplete is true only when the text ends inside a sequence. Example: for "a", one bad byte,
// then "b", the error is at index 1 with length 1. utf8_lossy puts one replacement per maximal
// ill-formed subpart, so each byte of an overlong form gets its own replacement.
TEST(Utf8, FindsTheMaximalIllFormedSubpart) {
  struct Case {
    std::string text;
    std::optional<Utf8Error> error;
    std::string lossy;
  };
  const std::vector<Case> cases{
      {"", std::nullopt, ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", std::nullopt, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
      {"a\xff"
       "b",
       Utf8Error{1, 1, false},
       "a\xEF\xBF\xBD"
       "b"},
      // Overlong forms, surrogates and values above U+10FFFF.
      {"\xc0\xaf", Utf8Error{0, 1, false}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xe0\x80\xaf", Utf8Error{0, 1, false}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", Utf8Error{0, 1, false}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xf4\x90\x80\x80", Utf8Error{0, 1, false}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A sequence broken after its start is one replacement.
      {"\xe2\x82"
       "a",
       Utf8Error{0, 2, false},
       "\xEF\xBF\xBD"
       "a"},
      {"x\xf0\x9f\x8e", Utf8Error{1, 3, true}, "x\xEF\xBF\xBD"},
      {"\xe2", Utf8Error{0, 1, true}, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto error = find_invalid_utf8(c.text);
    // ASSERT stops the case before c.error is dereferenced when only one side has a value.
    ASSERT_EQ(error.has_value(), c.error.has_value()) << c.text;
    if (error) {
      EXPECT_EQ(error->index, c.error->index) << c.text;
      EXPECT_EQ(error->length, c.error->length) << c.text;
      EXPECT_EQ(error->incomplete, c.error->incomplete) << c.text;
    }
    // is_valid_utf8 must agree with find_invalid_utf8 on every case.
    EXPECT_EQ(is_valid_utf8(c.text), !c.error) << c.text;
    EXPECT_EQ(utf8_lossy(c.text), c.lossy) << c.text;
  }
}

TEST(DebugString, EscapesWhatCouldDisguiseALine) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"it's", R"("it's")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5\""},
      // C1 controls, bidirectional override, zero-width space, byte-order mark, soft hyphen, tag character.
      {"\xc2\x85 \xe2\x80\xae \xe2\x80\x8b \xef\xbb\xbf \xc2\xad \xf3\xa0\x80\x81",
       R"("\u{85} \u{202e} \u{200b} \u{feff} \u{ad} \u{e0001}")"},
      // Every byte of an ill-formed sequence, and only those.
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xe2\x82"
       "a\xc3\xa9",
       "\"\\xe2\\x82a\xc3\xa9\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"C:\\app\\bin", R"("C:\\app\\bin")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_string(text), quoted) << quoted;
}

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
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

// Embeds every ASCII byte from 0 to 0x7f, plus a mixed string, into an object and parses it back.
// This shows every escape written is one a JSON reader accepts.
TEST(JsonString, AppendsAndRoundTripsThroughAJsonReader) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  for (const std::string& text : {every_ascii, std::string("\xc3\xa9\n\"\\")}) {
    // append_json_string adds to existing text, so a caller can build a document in place.
    std::string out = R"({"k":)";
    append_json_string(out, text);
    out += "}";
    EXPECT_EQ(nlohmann::json::parse(out).at("k").get<std::string>(), text);
  }
}

// The cases show what is masked: the values of accessToken, username and password, whatever their
// type, at any depth. Names are compared after unescaping and case-sensitively. The layout around
// the value is kept, and the whole value becomes a quoted ***. JSON held in a string value is
// masked too, with its escaping kept at each level of nesting.
TEST(MaskCredentials, ReplacesTheValuesOfTheThreeMembersAtAnyDepth) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"accessToken":"tok","x":1})", R"({"accessToken":"***","x":1})"},
      {R"({"turnServers":[{"urls":["turn://h"],"username":"u","password":"p"}]})",
       R"({"turnServers":[{"urls":["turn://h"],"username":"***","password":"***"}]})"},
      // Layout is kept; any kind of value goes, escaped quotes included.
      {"{ \"password\" :\t\"a\\\"b\" , \"n\": 2 }", "{ \"password\" :\t\"***\" , \"n\": 2 }"},
      {R"({"password":{"nested":["x"]},"username":12,"accessToken":null})",
       R"({"password":"***","username":"***","accessToken":"***"})"},
      // A name written with escapes is still that name.
      {R"({"pass\u0077ord":"p"})", R"({"pass\u0077ord":"***"})"},
      // Only member names count, not values that look like them.
      {R"({"user":"password","list":["username"]})", R"({"user":"password","list":["username"]})"},
      {R"({"Password":"p","accesstoken":"t"})", R"({"Password":"p","accesstoken":"t"})"},
      // JSON carried in a string value, at any depth of nesting.
      {R"({"data":"{\"password\":\"p\",\"n\":1}"})", R"({"data":"{\"password\":\"***\",\"n\":1}"})"},
      {R"({"d":"{\"e\":\"{\\\"username\\\":\\\"u\\\"}\"}"})", R"({"d":"{\"e\":\"{\\\"username\\\":\\\"***\\\"}\"}"})"},
      {R"({"data":"{\"password\":\"p)", R"({"data":"{\"password\":\"***\")"},
      {R"({"data":"{\"pass\\u0077ord\":\"p\"}"})", R"({"data":"{\"pass\\u0077ord\":\"***\"}"})"},
      // A string without JSON inside stays byte for byte, escapes included.
      {R"({"sdp":"v=0\r\n\u00e9 password"})", R"({"sdp":"v=0\r\n\u00e9 password"})"},
      // Not JSON, or cut short: masked as far as it goes.
      {"plain text", "plain text"},
      {"", ""},
      {R"({"accessToken":"tok-without-end)", R"({"accessToken":"***")"},
      {R"({"password":)", R"({"password":)"},
      {R"(Missing field 'type' in message {"password":"p"})", R"(Missing field 'type' in message {"password":"***"})"},
  };
  // For input cut short inside a value, the value still becomes a closed "***". A name with no
  // value after its colon is left as it is.
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_credentials(in), out) << in;
}

// Log lines quote first and mask the quoted text: that must show what
// quoting the masked text shows, with every escape of the quoting kept.
TEST(MaskCredentials, MasksADebugQuotedTextLikeTheTextItQuotes) {
  using namespace std::string_literals;
  // The left side is raw text; the right side is its debug-quoted form after masking. The loop
  // compares three ways of reaching it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"cam \"7\"", R"("cam \"7\"")"},
      {R"({"password":"p","n":1})", R"("{\"password\":\"***\",\"n\":1}")"},
      // The } of \u{200b} must not end the value: the rest is the secret's.
      {"{\"password\":12\xe2\x80\x8b"
       "34}",
       R"("{\"password\":\"***\"}")"},
      {"{\"password\":\"p\",\"x\":\"\xff\x01\0\xe2\x80\x8b\"}"s,
       R"("{\"password\":\"***\",\"x\":\"\xff\u{1}\0\u{200b}\"}")"},
      {"{\"data\":\"{\\\"username\\\":\\\"u\\\"}\",\"t\":\"\x7f\"}",
       R"("{\"data\":\"{\\\"username\\\":\\\"***\\\"}\",\"t\":\"\u{7f}\"}")"},
      // A debug-quoted text cut short.
      {"{\"accessToken\":\"t\x01", R"("{\"accessToken\":\"***\"")"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(debug_string(in));
    // Masking first, then quoting.
    EXPECT_EQ(debug_string(mask_credentials(in)), out);
    const std::string quoted = debug_string(in);
    EXPECT_EQ(mask_credentials(quoted), out);
    // These texts are short, so outside_text yields the same string as plain masking of the quoted
    // text.
    EXPECT_EQ(outside_text(quoted), out);
  }
}

// bound_text keeps at most limit bytes, cut back to a character boundary, then appends an ellipsis
// and the original byte count. Example: "abcde" plus a two-byte sequence is 7 bytes. Limit 6 would
// split the sequence, so only "abcde" is kept, followed by "(7 bytes)".
TEST(OutsideText, QuotesAtMostTheLimitAndSaysHowLongTheTextWas) {
  EXPECT_EQ(bound_text("abcdef", 6), "abcdef");
  EXPECT_EQ(bound_text("abcdefg", 6), "abcdef\xE2\x80\xA6 (7 bytes)");
  // Never half a character.
  EXPECT_EQ(bound_text("abcde\xc3\xa9", 6), "abcde\xE2\x80\xA6 (7 bytes)");
  EXPECT_EQ(bound_text("ab\xf0\x9f\x8e\xa5", 5), "ab\xE2\x80\xA6 (6 bytes)");

  // The expected value shows the order of steps: the frame is cut to the limit, and the cut-short
  // token is masked into a closed "***". The ellipsis then reports the full size of the frame, not
  // the masked size.
  const std::string frame = R"({"accessToken":")" + std::string(20'000, 's') + R"(","type":"x"})";
  const std::string shown = outside_text(frame);
  EXPECT_EQ(shown, R"({"accessToken":"***")"
                   "\xE2\x80\xA6 (" +
                       std::to_string(frame.size()) + " bytes)");
  // Masking may lengthen a text that was within the limit.
  EXPECT_EQ(outside_text(R"({"password":""})", 16), R"({"password":"***)"
                                                    "\xE2\x80\xA6 (15 bytes)");
  // Unmasked text longer than the limit comes out at exactly quoted_text_limit bytes plus the
  // suffix.
  EXPECT_EQ(outside_text(std::string(5000, 'x')).size(),
            quoted_text_limit + std::string("\xE2\x80\xA6 (5000 bytes)").size());
}

// json_reader_error_text replaces the token quoted in the reader's message with what masking shows
// for it. The input up to the stop position decides this: inside a credential value the token
// becomes ***, outside one it stays. A string token holding JSON with a credential is masked
// whole.
TEST(JsonReaderErrorText, MasksTheQuotedTokenLikeTheInput) {
  struct Case {
    std::string input;
    std::string token;  // what the reader quotes, ending where it stopped
    std::string shown;
  };
  const std::vector<Case> cases{
      {R"({"type":"junk","accessToken":"tok)", R"("tok)", "***"},
      {R"({"password":tru})", "tru}", "***"},
      {R"({"type":"junk"x)", "x", "x"},
      {R"({"data":"{\"password\":\"p)", R"("{\"password\":\"p)", "***"},
      {R"({"type":"{\"password\":\"p\"}"})", R"("{\"password\":\"p\"}")", "***"},
      {R"(["{\"password\":\"p\"}" x)", "x", "x"},
  };
  for (const auto& c : cases) {
    const std::string message = "syntax error - invalid literal; last read: '" + c.token + "'; expected value";
    EXPECT_EQ(json_reader_error_text(c.input, c.input.size(), c.token, message),
              "syntax error - invalid literal; last read: '" + c.shown + "'; expected value")
        << c.input;
  }
  const std::string long_token = "\"" + std::string(10'000, 'a');
  const std::string bounded =
      json_reader_error_text("[" + long_token, 10'002, long_token, "last read: '" + long_token + "'");
  // A 10 000-byte token is bounded as well, so the message stays close to quoted_text_limit.
  EXPECT_LT(bounded.size(), quoted_text_limit + 64);
  // With no token quoted, the message comes back unchanged.
  EXPECT_EQ(json_reader_error_text("x", 1, "", "no token quoted"), "no token quoted");
}

}  // namespace
}  // namespace corvane
