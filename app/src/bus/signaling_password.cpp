// Signaling-server passwords: the key file, the strict Base64 decoder and
// AES-256-CBC decryption. No text made here ever holds key or password bytes.

#include "kvo_corvane/bus/signaling_password.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "corvane/runtime/openssl.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/text.hpp"
#include "kvo_corvane/operator_file.hpp"
#include "kvo_corvane/os_var.hpp"

namespace kvo_corvane {
namespace {

constexpr std::uint8_t kInvalid = 0xff;
constexpr unsigned char kPad = '=';

// Builds the decode table at compile time: each byte of the standard Base64 alphabet maps to its
// 6-bit value and every other byte, '=' included, maps to kInvalid, so padding inside a whole quad
// fails like any stray byte.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::unexpected<corvane::Error> invalid_symbol(std::size_t offset, unsigned char byte) {
  return corvane::fail("Invalid symbol {}, offset {}.", byte, offset);
}

// The last (possibly partial) quad, starting at `start`: padding must come
// after two or three symbols and only at the end, must make the quad whole,
// and the bits of the last symbol that carry no data must be zero.
corvane::VoidResult decode_last_quad(std::string_view in, std::size_t start, std::vector<unsigned char>& out) {
  std::array<std::uint8_t, 4> morsels{};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = start; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b == kPad) {
      // Padding in the first or second place of the quad is refused at its own offset, as in "Q=".
      if (i - start < 2) return invalid_symbol(i, b);
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // A symbol after padding is reported at the first padding byte.
    if (padding > 0) return invalid_symbol(first_padding, kPad);
    if (kDecode[b] == kInvalid) return invalid_symbol(i, b);
    last_symbol = b;
    morsels[symbols++] = kDecode[b];
  }
  // A single symbol cannot make a byte; only a fully empty input, whose last quad is empty, gets
  // past here with no symbols.
  if (!in.empty() && symbols < 2) return corvane::fail("Invalid input length: {}", start + symbols);
  // Padding is required: "QQ" and "QQ=" fail here, while "QQ==" passes.
  if ((padding + symbols) % 4 != 0) return corvane::fail("Invalid padding");
  // Two symbols give one byte, three give two and four give three.
  const std::size_t bytes = symbols * 6 / 8;
  // The four 6-bit values fill bits 31 to 8, first symbol highest.
  std::uint32_t bits = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                       (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Marks the bits below the emitted bytes. For one byte the mask is 0x00FFFFFF: "QQ==" passes and
  // gives 'A', but "QR==" sets bit 20 and is refused.
  const std::uint32_t unused = bytes == 0 ? ~std::uint32_t{0} : (~std::uint32_t{0} >> (bytes * 8));
  if ((bits & unused) != 0)
    return corvane::fail("Invalid last symbol {}, offset {}.", last_symbol, start + symbols - 1);
  // Emits the top byte, then shifts the next one up.
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<unsigned char>(bits >> 24));
    bits <<= 8;
  }
  return {};
}

// The first invalid UTF-8 sequence, described by its length and start (or as
// incomplete when the text ends inside it).
corvane::VoidResult check_utf8(const std::vector<unsigned char>& v) {
  const auto error = corvane::find_invalid_utf8(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  if (!error) return {};
  if (error->incomplete) return corvane::fail("incomplete utf-8 byte sequence from index {}", error->index);
  return corvane::fail("invalid utf-8 sequence of {} bytes from index {}", error->length, error->index);
}

// Decrypted bytes are wiped before their memory is given back.
struct WipedBytes {
  std::vector<unsigned char> bytes;
  ~WipedBytes() {
    // Runs on every return path of its owner, so early failures wipe the bytes too.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

std::unexpected<corvane::Error> unpad_error() { return corvane::fail("Failed to decrypt input: Unpad Error"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The six ASCII whitespace characters, with no locale involved.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Key bytes are wiped whenever a key is destroyed.
PasswordKey::~PasswordKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Surrounding whitespace such as a trailing line break is trimmed. What is left must be exactly 2
// * kSize hex digits, in either case.
corvane::Result<PasswordKey> PasswordKey::from_hex(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // The text itself is never put into the error: it is the key.
  if (text.size() != 2 * kSize) return corvane::fail("the key must be {} hexadecimal digits", 2 * kSize);
  std::array<unsigned char, kSize> bytes{};
  for (std::size_t i = 0; i < kSize; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Bytes decoded so far are wiped before failing.
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return corvane::fail("the key must be {} hexadecimal digits", 2 * kSize);
    }
    // Two digits make one byte: "a5" gives 10 << 4 | 5 = 0xa5.
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  PasswordKey key(bytes);
  // The local copy goes once the key holds its own.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// The file path comes from the OS variable, and the file is opened through open_operator_file.
// Every error is wrapped with the same action text.
corvane::Result<PasswordKey> read_password_key() {
  constexpr std::string_view kAction = "Failed to read signaling password key";
  auto path = get_os_var_string(std::string(kPasswordKeyFileVariable));
  if (!path) return std::unexpected(corvane::Error::context(std::string(kAction), std::move(path.error())));

  auto fd = open_operator_file(*path);
  // fclose closes the file on each return. If fdopen fails, the descriptor is still ours and is
  // closed below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fd ? ::fdopen(*fd, "rb") : nullptr, &std::fclose);
  if (!file) {
    // errno is read before close() can change it.
    const std::string reason = fd ? corvane::platform::os_error_text(errno) : fd.error().message();
    if (fd) ::close(*fd);
    return std::unexpected(corvane::Error::context(
        std::string(kAction), corvane::Error(fmt::format("Could not read file '{}': {}", *path, reason))));
  }
  // A key file is short: anything beyond this is not a key.
  std::array<char, 256> buffer{};
  // One read of at most 256 bytes. Whatever it yields is judged by from_hex's length check.
  const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get());
  if (std::ferror(file.get())) {
    // Saved before the wipe, which may touch errno.
    const int error = errno;
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return std::unexpected(corvane::Error::context(
        std::string(kAction),
        corvane::Error(fmt::format("Could not read file '{}': {}", *path, corvane::platform::os_error_text(error)))));
  }
  auto key = PasswordKey::from_hex(std::string_view(buffer.data(), read));
  // Wiped whether parsing succeeded or not.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!key) {
    return std::unexpected(corvane::Error::context(
        std::string(kAction), corvane::Error(fmt::format("File '{}': {}", *path, key.error().message()))));
  }
  return key;
}

corvane::Result<std::vector<unsigned char>> decode_base64(std::string_view in) {
  const std::size_t remainder = in.size() % 4;
  // A stray last byte (a line break, say) is reported as such, before its length.
  if (remainder == 1) {
    const auto last = static_cast<unsigned char>(in.back());
    // For example, "QUJD\n" reports symbol 10 at offset 4 instead of a length error.
    if (last != kPad && kDecode[last] == kInvalid) return invalid_symbol(in.size() - 1, last);
  }
  // Every quad but the last, which may hold padding.
  std::size_t whole = in.size() - remainder;
  // With no remainder, the last whole quad is left to decode_last_quad since it may hold padding.
  // For 8 bytes, whole becomes 4.
  if (remainder == 0 && whole >= 4) whole -= 4;
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      // Also catches '=' in any quad but the last.
      if (kDecode[b] == kInvalid) return invalid_symbol(i + k, b);
      // Four symbols accumulate into 24 bits, split into three bytes below.
      bits = bits << 6 | kDecode[b];
    }
    out.push_back(static_cast<unsigned char>(bits >> 16));
    out.push_back(static_cast<unsigned char>(bits >> 8));
    out.push_back(static_cast<unsigned char>(bits));
  }
  if (auto last = decode_last_quad(in, whole, out); !last) return std::unexpected(std::move(last.error()));
  return out;
}

// The password is Base64 of a 16-byte IV followed by AES-256-CBC ciphertext under the key. The
// result must be valid UTF-8.
corvane::Result<std::string> decrypt_password(std::string_view password, const PasswordKey& key) {
  auto decoded = decode_base64(password);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // From here the decoded bytes are wiped on every return.
  WipedBytes input{std::move(*decoded)};
  const std::size_t length = input.bytes.size();
  if (length < 16) return corvane::fail("Input must be >= 16 bytes, found {} bytes.", length);
  const unsigned char* iv = input.bytes.data();
  const unsigned char* ciphertext = iv + 16;
  const std::size_t ciphertext_length = length - 16;

  corvane::OpenSslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's own unpadding is off, so that every padding fault is found below and reported with
  // the same message.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return corvane::fail("Failed to decrypt input: cipher set-up failed");
  }
  // Checked after set-up, so a set-up failure is reported first. Exactly 16 bytes means an IV and
  // no data; 33 bytes is not a whole number of blocks.
  if (length % 16 != 0 || ciphertext_length == 0) return unpad_error();

  WipedBytes plain;
  // The extra block gives EVP_DecryptFinal_ex room after the update output.
  plain.bytes.resize(ciphertext_length + 16);
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &written, ciphertext, static_cast<int>(ciphertext_length)) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + written, &final_written) != 1) {
    return unpad_error();
  }
  const std::size_t total = static_cast<std::size_t>(written + final_written);
  // PKCS#7: the last byte n (1 to 16) and n bytes of value n.
  const unsigned char n = plain.bytes[total - 1];
  // n must lie in 1..16; a last byte of 0 or 17 fails.
  if (n < 1 || n > 16) return unpad_error();
  // With total 32 and n 4, bytes 28 to 31 must all equal 4.
  for (std::size_t i = total - n; i < total; ++i) {
    if (plain.bytes[i] != n) return unpad_error();
  }
  // Drops the padding before the UTF-8 check.
  plain.bytes.resize(total - n);
  if (auto utf8 = check_utf8(plain.bytes); !utf8) return std::unexpected(std::move(utf8.error()));
  // The copy is returned, and plain's buffer is wiped as it goes out of scope.
  return std::string(plain.bytes.begin(), plain.bytes.end());
}

}  // namespace kvo_corvane
