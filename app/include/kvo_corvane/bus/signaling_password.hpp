#pragma once

// Signaling-server passwords as the server list carries them: the key
// file, the strict Base64 decoder and AES-256-CBC decryption.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/runtime/error.hpp"

namespace kvo_corvane {

// The AES-256 key of the signaling-server passwords. Wiped when destroyed;
// never logged.
class PasswordKey {
 public:
  static constexpr std::size_t kSize = 32;
  explicit PasswordKey(const std::array<unsigned char, kSize>& bytes) : bytes_(bytes) {}
  PasswordKey(const PasswordKey&) = default;
  PasswordKey& operator=(const PasswordKey&) = default;
  ~PasswordKey();

  // 64 hexadecimal digits; white space around them is ignored.
  static corvane::Result<PasswordKey> from_hex(std::string_view text);
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kSize> bytes_;
};

// The key from the file named by KVO_SIGNALING_PASSWORD_KEY_FILE.
inline constexpr std::string_view kPasswordKeyFileVariable = "KVO_SIGNALING_PASSWORD_KEY_FILE";
corvane::Result<PasswordKey> read_password_key();

// Strict standard Base64: canonical "=" padding required, unused bits of
// the last symbol zero, no other characters.
corvane::Result<std::vector<unsigned char>> decode_base64(std::string_view text);

// Base64 of a 16-byte IV followed by the AES-256-CBC ciphertext (PKCS#7) of
// the password's UTF-8 bytes.
corvane::Result<std::string> decrypt_password(std::string_view password, const PasswordKey& key);

}  // namespace kvo_corvane
