// The signaling-server list arrives over the bus with encrypted passwords.
// Reading the list, Base64, AES-256-CBC and the UTF-8 check must refuse bad
// input with their errors, never crash; and no log line may depend on a
// decrypted password: each entry is taken in twice, once as received and
// once with its password swapped for another of the same shape, and the log
// lines of the two must be the same and never hold the password.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "corvane/logging/logging.hpp"
#include "kvo_corvane/bus/server_list_intake.hpp"

namespace {

namespace log = corvane::log;
using kvo_corvane::PasswordKey;

// The key of the seed corpus (fuzz/corpus/server_list/): 00 01 02 ... 1f.
const PasswordKey& fuzz_key() {
  static const PasswordKey key = [] {
    std::array<unsigned char, PasswordKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    return PasswordKey(bytes);
  }();
  return key;
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-CBC without padding of whole blocks; nothing when `in` is not.
std::optional<std::vector<unsigned char>> cbc(bool encrypt, const unsigned char* iv, const unsigned char* in,
                                              std::size_t length) {
  if (length == 0 || length % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, fuzz_key().data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    std::abort();
  }
  std::vector<unsigned char> out(length + 16);
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    std::abort();
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

struct Plain {
  std::string password;  // without the PKCS#7 padding
  std::string swapped;   // the encrypted field of the swapped password
};

// When the field decrypts to a properly padded text: that text, and the field
// of another text of the same shape (every ASCII byte changed into another
// ASCII byte, the rest kept), so that its UTF-8 check fails or passes alike.
std::optional<Plain> swap_password(std::string_view field) {
  auto decoded = kvo_corvane::decode_base64(field);
  if (!decoded || decoded->size() < 32) return std::nullopt;
  const unsigned char* iv = decoded->data();
  auto plain = cbc(false, iv, iv + 16, decoded->size() - 16);
  if (!plain) return std::nullopt;
  const unsigned char pad = plain->back();
  if (pad < 1 || pad > 16) return std::nullopt;
  for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if ((*plain)[i] != pad) return std::nullopt;
  }
  const std::size_t text_length = plain->size() - pad;
  Plain result{std::string(plain->begin(), plain->begin() + static_cast<std::ptrdiff_t>(text_length)), {}};
  for (std::size_t i = 0; i < text_length; ++i) {
    if ((*plain)[i] < 0x80) (*plain)[i] ^= 0x01;
  }
  auto cipher = cbc(true, iv, plain->data(), plain->size());
  std::vector<unsigned char> bytes(iv, iv + 16);
  bytes.insert(bytes.end(), cipher->begin(), cipher->end());
  std::string base64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), bytes.data(), static_cast<int>(bytes.size()));
  base64.resize(static_cast<std::size_t>(n));
  result.swapped = std::move(base64);
  return result;
}

// The log lines and the error text (as one more line) of taking the entry in.
std::vector<std::string> logged_while(const kvo_corvane::SignalingServersEntry& entry,
                                      std::optional<kvo_corvane::SignalingServerInfo>& info) {
  log::Capture capture;
  auto result = kvo_corvane::get_signaling_server_info(entry, fuzz_key());
  std::vector<std::string> lines;
  for (auto& record : capture.records()) lines.push_back(record.target + " " + std::move(record.message));
  if (result) {
    info = std::move(*result);
  } else {
    info.reset();
    lines.push_back(result.error().message());
  }
  return lines;
}

void check_entry(const kvo_corvane::SignalingServersEntry& entry) {
  std::optional<kvo_corvane::SignalingServerInfo> info;
  const auto lines = logged_while(entry, info);
  auto plain = swap_password(entry.password);
  if (!plain) return;
  auto swapped_entry = entry;
  swapped_entry.password = plain->swapped;
  std::optional<kvo_corvane::SignalingServerInfo> swapped_info;
  const auto swapped_lines = logged_while(swapped_entry, swapped_info);
  if (lines != swapped_lines || info.has_value() != swapped_info.has_value()) std::abort();
  if (info && info->password != plain->password) std::abort();
  // Short passwords may turn up in other text by chance.
  if (plain->password.size() >= 4) {
    for (const auto& line : lines) {
      if (line.find(plain->password) != std::string::npos) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The raw bytes as a password field too: Base64 of any bytes, not only of
  // what a JSON string can hold.
  volatile std::size_t n = kvo_corvane::decrypt_password(body, fuzz_key()).has_value();
  (void)n;
  auto list = kvo_service_api::from_json<kvo_corvane::SignalingServersCommand>(body);
  if (!list) return 0;
  for (const auto& entry : list->signalingServers) check_entry(entry);
  return 0;
}
