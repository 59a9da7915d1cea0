/*
 * Tests the decoding and decryption of signaling server passwords, the reading of the key that
 * decrypts them, and the intake that turns a received server list into records for a sink. The
 * local helpers encrypt() and base64() build wire text inside the test: a 16-byte IV followed by
 * AES-256-CBC ciphertext, base64 encoded, so decrypt_password gets real input with a known answer.
 * The intake tests pass a lambda as ServerListSink and inspect what it was handed. They also
 * inspect the log records a corvane::log::Capture gathers while it lives. The key-file test
 * changes an environment variable and unsets it again at its end.
 */
#include "kvo_corvane/bus/signaling_password.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "corvane/logging/logging.hpp"
#include "corvane/runtime/platform.hpp"
#include "kvo_corvane/bus/server_list_intake.hpp"
#include "kvo_testing/temp_dir.hpp"

namespace kvo_corvane {
namespace {

using Bytes = std::vector<unsigned char>;
using Validation =
    kvo_service_api::OstrelStreamingUseSignalingServersCommandV1SignalingServersServerCertificateValidation;

// test_key() parses this text, and encrypt() holds the key as raw bytes; the two must agree, or no
// round trip in this file decrypts.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Each test takes its own PasswordKey parsed from the shared hex text.
PasswordKey test_key() { return *PasswordKey::from_hex(kKeyHex); }

std::string base64(const Bytes& bytes) {
  // Four output characters for each started group of three input bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after them: 16 bytes give 4 * 6 + 1 = 25.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without the NUL, 24 in that example, so the string is cut
  // back to the encoded text.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// IV followed by the AES-256-CBC ciphertext of `plain`; `pad` false encrypts
// whole blocks as they are, to make padding that is wrong on purpose.
Bytes encrypt(const Bytes& plain, bool pad = true) {
  const unsigned char key[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  // The first 16 bytes are the IV, fixed so that the same plaintext always gives the same wire
  // text; the cipher is initialised from out.data() before the ciphertext is appended.
  Bytes out(16);
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(0xa0 + i);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, out.data());
  // With padding off, EVP_EncryptFinal_ex adds no block, so the plaintext's last byte is what the
  // decryptor reads as the padding length.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // Room for the text plus a whole block of padding, with space to spare.
  Bytes cipher(plain.size() + 32);
  int n = 0;
  int m = 0;
  EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  // n counts what the update produced and m the final block: 5 bytes of text give n = 0 and m =
  // 16.
  cipher.resize(static_cast<std::size_t>(n + m));
  // The ciphertext follows the IV, the layout decrypt_password splits apart again.
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Plaintext to wire text in one step, as a server list carries a password.
std::string encrypted(std::string_view plain) { return base64(encrypt(bytes_of(plain))); }

TEST(Base64Decoder, DecodesCanonicalTextAndReportsTheFirstFault) {
  struct Case {
    std::string input;
    std::string result;  // decoded text, or the error text
    bool ok;
  };
  // Decoding is strict standard base64: padding must be complete, whitespace and URL-safe symbols
  // are refused, '=' may only end the text, and the unused low bits of the last symbol must be
  // zero. Only the first fault is reported: "Zg==Zg==" stops at its first '=', offset 2, and
  // "Zh==" is refused at offset 1 because 'h' carries bits that the single output byte would drop,
  // while "Zg==" decodes to "f".
  const Case cases[] = {
      {"", "", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v", "foo", true},
      {"Zm9vYmFy", "foobar", true},
      {"Zg", "Invalid padding", false},
      {"Zg=", "Invalid padding", false},
      {"Zm8", "Invalid padding", false},
      {"Z", "Invalid input length: 1", false},
      {"Zm9vY", "Invalid input length: 5", false},
      {"Zm9v\n", "Invalid symbol 10, offset 4.", false},
      {"Zm9v\r\n", "Invalid symbol 13, offset 4.", false},
      {"Zm 9v", "Invalid symbol 32, offset 2.", false},
      {"Zm-v", "Invalid symbol 45, offset 2.", false},
      {"Zm_v", "Invalid symbol 95, offset 2.", false},
      {"=Zg=", "Invalid symbol 61, offset 0.", false},
      {"Z===", "Invalid symbol 61, offset 1.", false},
      {"Zg=a", "Invalid symbol 61, offset 2.", false},
      {"Zg===", "Invalid symbol 61, offset 2.", false},
      {"Zg==Zg==", "Invalid symbol 61, offset 2.", false},
      {"Zh==", "Invalid last symbol 104, offset 1.", false},
      {"Zm9=", "Invalid last symbol 57, offset 2.", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.input);
    if (c.ok) {
      // The streamed message, and with it decoded.error(), is only evaluated when the assertion
      // fails, that is when there is an error to read.
      ASSERT_TRUE(decoded.has_value()) << c.input << ": " << decoded.error().message();
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.result) << c.input;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.input;
      EXPECT_EQ(decoded.error().message(), c.result) << c.input;
    }
  }
}

TEST(DecryptPassword, RoundTripsPlaintextsOfAnyLength) {
  const auto key = test_key();
  // Empty text, short text, exactly one block, one byte over a block, and multi-byte UTF-8 up to a
  // four-byte character.
  for (std::string plain : {"", "secret", "0123456789abcdef", "0123456789abcdef0", "pässwörd 😀"}) {
    const auto wire = encrypted(plain);
    auto decrypted = decrypt_password(wire, key);
    ASSERT_TRUE(decrypted.has_value()) << plain << ": " << decrypted.error().message();
    EXPECT_EQ(*decrypted, plain);
  }
  // Exactly one block of text takes a second block of pure padding.
  EXPECT_EQ(encrypt(bytes_of("0123456789abcdef")).size(), 48u);
}

TEST(DecryptPassword, RejectsShortOddAndBadlyPaddedInput) {
  const auto key = test_key();
  // Each bad_pad block is encrypted without padding, so after decryption its last byte is the
  // padding length: 0 and 17 lie outside 1..16, and bad_pad_mixed claims two padding bytes while
  // the one before its last reads 3.
  Bytes bad_pad_zero(16, 'a');
  bad_pad_zero[15] = 0;
  Bytes bad_pad_17(16, 'a');
  bad_pad_17[15] = 17;
  Bytes bad_pad_mixed(16, 'a');
  bad_pad_mixed[14] = 3;
  bad_pad_mixed[15] = 2;
  // The UTF-8 cases cover an invalid lead byte, sequences cut off at the end, an overlong form, a
  // surrogate, a wrong continuation byte and a lead byte above the Unicode range; the message
  // gives the length of the bad sequence and the index where it starts.
  struct Case {
    std::string wire;
    std::string error;
  };
  // 15 bytes cannot hold the IV; 16 bytes are an IV with no ciphertext, and 40 leave 24 after it,
  // not whole blocks, so both fail at unpadding. In "not base64!" the space at offset 3 is the
  // first fault.
  const Case cases[] = {
      {base64(Bytes(15, 7)), "Input must be >= 16 bytes, found 15 bytes."},
      {"", "Input must be >= 16 bytes, found 0 bytes."},
      {base64(Bytes(16, 7)), "Failed to decrypt input: Unpad Error"},
      {base64(Bytes(40, 7)), "Failed to decrypt input: Unpad Error"},
      {base64(encrypt(bad_pad_zero, false)), "Failed to decrypt input: Unpad Error"},
      {base64(encrypt(bad_pad_17, false)), "Failed to decrypt input: Unpad Error"},
      {base64(encrypt(bad_pad_mixed, false)), "Failed to decrypt input: Unpad Error"},
      {"not base64!", "Invalid symbol 32, offset 3."},
      {encrypted("\xff"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {encrypted("ab\xc3"), "incomplete utf-8 byte sequence from index 2"},
      {encrypted("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2"},
      {encrypted("a\xe0\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 1"},
      {encrypted("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {encrypted("\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0"},
      {encrypted("ok\xf0\x9f\x98x"), "invalid utf-8 sequence of 3 bytes from index 2"},
      {encrypted("\xf5\x80\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto decrypted = decrypt_password(c.wire, key);
    ASSERT_FALSE(decrypted.has_value()) << c.wire;
    EXPECT_EQ(decrypted.error().message(), c.error) << c.wire;
  }
}

TEST(PasswordKeyFile, ReadsHexKeyAndFailsClearlyWithoutShowingIt) {
  const kvo_testing::TempDir dir("kvo-key");
  const auto file = dir / "key.hex";
  const std::string variable(kPasswordKeyFileVariable);

  // Starts from an unset variable whatever the environment held; the message names the variable.
  unsetenv(variable.c_str());
  auto unset = read_password_key();
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(
      unset.error().message(),
      "Failed to read signaling password key: Environment variable 'KVO_SIGNALING_PASSWORD_KEY_FILE' is not set.");

  // A missing file reports the OS error text along with the path.
  ASSERT_TRUE(corvane::platform::set_env_var(variable, (dir / "missing").string()));
  auto missing = read_password_key();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to read signaling password key: Could not read file '" +
                                           (dir / "missing").string() + "': No such file or directory (os error 2)");

  // A device or a pipe is refused at once, never read without end or waited on.
  const auto fifo = dir / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
    ASSERT_TRUE(corvane::platform::set_env_var(variable, path));
    auto special = read_password_key();
    ASSERT_FALSE(special.has_value());
    EXPECT_EQ(special.error().message(),
              "Failed to read signaling password key: Could not read file '" + path + "': not a regular file");
  }

  ASSERT_TRUE(corvane::platform::set_env_var(variable, file.string()));
  const std::string short_key = kKeyHex.substr(0, 62);
  // Too short, a non-hex last digit, too long and empty all give the same message, which never
  // quotes the file's content.
  for (const std::string& content : {short_key, kKeyHex.substr(0, 63) + "g", kKeyHex + "00", std::string()}) {
    std::ofstream(file) << content;
    auto malformed = read_password_key();
    ASSERT_FALSE(malformed.has_value()) << content;
    EXPECT_EQ(malformed.error().message(), "Failed to read signaling password key: File '" + file.string() +
                                               "': the key must be 64 hexadecimal digits");
  }

  // Whitespace around the digits, CR LF included, is accepted.
  std::ofstream(file) << "\n  " << kKeyHex << " \r\n";
  auto key = read_password_key();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // The key read from the file decrypts what encrypt() produced, so it matches test_key().
  EXPECT_EQ(*decrypt_password(encrypted("with file key"), *key), "with file key");

  // The variable does not outlive this test.
  unsetenv(variable.c_str());
}

// The address is always id + ".example" and the user always "user"; the port defaults to 443 and
// validation to absent.
SignalingServersEntry entry(std::string id, std::string password, std::uint64_t port = 443,
                            std::optional<Validation> validation = std::nullopt) {
  std::string address = id + ".example";
  return SignalingServersEntry{std::move(id), std::move(address), port, "user", std::move(password), validation};
}

TEST(SignalingServerIntake, LeavesOutEntriesThatFailAndHandsOverTheRestInOrder) {
  corvane::log::Capture capture;
  const auto key = test_key();
  // One element per call of the sink; exactly one call is expected although one entry fails.
  std::vector<std::vector<SignalingServerInfo>> calls;
  std::vector<UnusableServer> left_out;
  const ServerListSink sink = [&](std::vector<SignalingServerInfo> servers,
                                  std::vector<UnusableServer> unusable) -> corvane::VoidResult {
    calls.push_back(std::move(servers));
    // Only the last call's list of unusable servers is kept.
    left_out = std::move(unusable);
    return {};
  };

  SignalingServersCommand command;
  // Only the middle entry fails, since its password is not base64; its neighbours differ in port
  // and validation mode.
  command.signalingServers = {entry("first", encrypted("pw-1"), 443, Validation::Off), entry("second", "not base64!"),
                              entry("third", encrypted("pw-3"), 8443, Validation::IgnoreAddress)};
  ASSERT_TRUE(handle_signaling_servers_available_event(sink, command, key).has_value());

  ASSERT_EQ(calls.size(), 1u);
  // The input order with the failed entry removed; each Validation value maps to the
  // ServerCertificateValidation of the same name.
  const std::vector<SignalingServerInfo> expected{
      {"first", "first.example", 443, "user", "pw-1", corvane::ServerCertificateValidation::Off},
      {"third", "third.example", 8443, "user", "pw-3", corvane::ServerCertificateValidation::IgnoreAddress},
  };
  EXPECT_EQ(calls[0], expected);
  // The registry is told which listed servers had no usable record.
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].id, "second");
  EXPECT_EQ(left_out[0].reason, "Failed to decrypt password: Invalid symbol 32, offset 3.");
  EXPECT_EQ(
      capture.find("Received information about 3 signaling servers", corvane::log::Level::Debug, "kvo_corvane").size(),
      1u);
  const auto warnings = capture.find("", corvane::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning prefixes the server id in angle brackets to the same reason the sink was given.
  EXPECT_EQ(warnings[0].message, "<second> - Failed to decrypt password: Invalid symbol 32, offset 3.");
  EXPECT_EQ(warnings[0].target, "kvo_corvane");
  // Every test password starts with "pw-", so this checks that no captured record shows a
  // plaintext password.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("pw-"), std::string::npos) << record.message;
  }
}

TEST(SignalingServerIntake, EmptyListsPortsBeyondRangeAndMissingValidation) {
  corvane::log::Capture capture;
  const auto key = test_key();
  std::vector<std::vector<SignalingServerInfo>> calls;
  const ServerListSink sink = [&](std::vector<SignalingServerInfo> servers,
                                  std::vector<UnusableServer>) -> corvane::VoidResult {
    calls.push_back(std::move(servers));
    return {};
  };

  // An empty command still calls the sink once, with an empty list.
  ASSERT_TRUE(handle_signaling_servers_available_event(sink, SignalingServersCommand{}, key).has_value());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].empty());
  EXPECT_TRUE(capture.contains("Received information about 0 signaling servers"));

  SignalingServersCommand command;
  // 65536 is one past the largest TCP port and is left out with a warning; 65535 is kept.
  command.signalingServers = {entry("wide", encrypted("pw"), 65536), entry("edge", encrypted("pw"), 65535)};
  ASSERT_TRUE(handle_signaling_servers_available_event(sink, command, key).has_value());
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 1u);
  EXPECT_EQ(calls[1][0].id, "edge");
  EXPECT_EQ(calls[1][0].port, 65535);
  // An entry without a validation field gets On.
  EXPECT_EQ(calls[1][0].server_certificate_validation, corvane::ServerCertificateValidation::On);
  const auto warnings = capture.find("wide", corvane::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Signaling server 'wide' left out: port 65536 is beyond 65535");
}

TEST(SignalingServerIntake, ErrorItemsAndRegistryErrorsAreReturned) {
  const auto key = test_key();
  int calls = 0;
  const ServerListSink failing = [&](std::vector<SignalingServerInfo>,
                                     std::vector<UnusableServer>) -> corvane::VoidResult {
    ++calls;
    // A fixed error, so the test can require it unchanged in the result.
    return corvane::fail(std::string("Failed to acquire servers lock: PoisonError { .. }"));
  };

  // An item that failed to deserialize becomes an error with a prefix, and the sink is never
  // called.
  auto bad_body = handle_signaling_servers_available_event(
      failing,
      SignalingServersItem(std::unexpect,
                           kvo_service_api::SubscribeError::unexpected_message({"missing field `password`"})),
      key);
  ASSERT_FALSE(bad_body.has_value());
  EXPECT_EQ(bad_body.error().message(), "Failed to deserialize received message: missing field `password`");
  EXPECT_EQ(calls, 0);

  // A sink error is returned as it is, with no prefix added.
  auto refused = handle_signaling_servers_available_event(failing, SignalingServersCommand{}, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Failed to acquire servers lock: PoisonError { .. }");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kvo_corvane
