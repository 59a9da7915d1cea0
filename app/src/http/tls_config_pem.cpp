// PEM files (RFC 7468 sections) read through our own section reader; the
// error texts of the two readers differ and are fixed, which is why no
// library reader is used here.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/text.hpp"
#include "kvo_corvane/http/tls_config.hpp"
#include "kvo_corvane/operator_file.hpp"

namespace kvo_corvane {
namespace {

// ---- Base64 (standard alphabet, canonical "=" padding) ----

struct Base64Error {
  // One kind per way base64_decode rejects its input.
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::size_t offset = 0;  // or the input length for InvalidLength
  // The rejected byte, for InvalidByte and InvalidLastSymbol; zero otherwise.
  unsigned char byte = 0;

  // The spelling chain_error reports, while text() gives key_error's; the same InvalidByte at
  // offset 3 with byte 33 reads "InvalidByte(3, 33)" here and "Invalid symbol 33, offset 3."
  // there.
  std::string name() const {
    switch (kind) {
      case Kind::InvalidByte:
        return fmt::format("InvalidByte({}, {})", offset, byte);
      case Kind::InvalidLength:
        return fmt::format("InvalidLength({})", offset);
      case Kind::InvalidLastSymbol:
        return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
      case Kind::InvalidPadding:
        return "InvalidPadding";
    }
    // Reached only when kind holds a value outside the enum, so every path returns.
    return "InvalidPadding";
  }

  std::string text() const {
    switch (kind) {
      case Kind::InvalidByte:
        return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
      case Kind::InvalidLength:
        return fmt::format("Invalid input length: {}", offset);
      case Kind::InvalidLastSymbol:
        return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
      case Kind::InvalidPadding:
        return "Invalid padding";
    }
    return "Invalid padding";
  }
};

// The standard alphabet to 0..63; "=", "-", "_" and any other byte give -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// For "QQ==": data_len 2, padding 2 = (4 - 2) % 4; two symbols of 16 fill acc with 1040 over 12
// bits, one byte (1040 >> 4) & 0xFF = 65 comes out, and the 4 bits left (1040 & 15 = 0) are zero,
// so it is accepted.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view in) {
  using Kind = Base64Error::Kind;
  // Padding may only close the text: everything before the first "=" must be
  // a symbol, everything after it "=".
  std::size_t data_len = in.size();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      data_len = i;
      // After the first "=", a byte outside the alphabet is reported as InvalidByte at its offset,
      // and an alphabet symbol as InvalidPadding.
      for (std::size_t k = i; k < in.size(); ++k) {
        if (in[k] != '=') {
          const auto b = static_cast<unsigned char>(in[k]);
          if (base64_value(b) < 0) return std::unexpected(Base64Error{Kind::InvalidByte, k, b});
          return std::unexpected(Base64Error{Kind::InvalidPadding});
        }
      }
      break;
    }
    if (base64_value(c) < 0) return std::unexpected(Base64Error{Kind::InvalidByte, i, c});
  }
  const std::size_t padding = in.size() - data_len;
  // A lone symbol in the last group carries 6 bits, not a whole byte; the reported length includes
  // the padding.
  if (data_len % 4 == 1) return std::unexpected(Base64Error{Kind::InvalidLength, in.size()});
  // Padding must round the text to exactly a multiple of four: 6 symbols need "==", 8 need none,
  // so unpadded "QQ" fails here.
  if (padding != (4 - data_len % 4) % 4) return std::unexpected(Base64Error{Kind::InvalidPadding});

  std::vector<std::uint8_t> out;
  // An upper bound: each full group gives three bytes, a partial one at most two.
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // acc is shifted without masking; high bits fall off the 32-bit value, but at most 14 low bits
    // are ever read, so the wrap loses nothing.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(in[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The bits of the last symbol that carry no data must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Reported against the last data symbol, not a padding character.
    const std::size_t last = data_len - 1;
    return std::unexpected(Base64Error{Kind::InvalidLastSymbol, last, static_cast<unsigned char>(in[last])});
  }
  return out;
}

// ---- The section reader ----

struct PemSection {
  // The text between "-----BEGIN " and the closing dashes.
  std::string label;
  std::vector<std::uint8_t> der;
};

struct PemError {
  enum class Kind { Io, IllegalSectionStart, SectionEndMissing, Base64 };
  Kind kind;
  std::string detail;  // system text, the offending line, or the expected end marker
  // Meaningful only for Kind::Base64; the default is a placeholder.
  Base64Error base64{Base64Error::Kind::InvalidPadding};
};

// The FILE owns the descriptor once fdopen succeeds, so closing it closes both.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Trailing CR is dropped too, so CRLF files match the markers.
std::string_view trim_end(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

// Reads a PEM file section by section through an 8 KiB buffer; text outside
// sections is skipped. The Base64 of every section is decoded, whatever its
// label, so a broken section fails wherever it is met.
class PemReader {
 public:
  static std::expected<PemReader, PemError> open(const std::string& path) {
    // A regular file of bounded size only: never a device read without end or a pipe waited on.
    auto fd = open_operator_file(path);
    if (!fd) return std::unexpected(PemError{PemError::Kind::Io, fd.error().message()});
    // Cleared so the errno read on failure belongs to fdopen.
    errno = 0;
    std::FILE* f = ::fdopen(*fd, "rb");
    if (!f) {
      const int error = errno;
      ::close(*fd);
      return std::unexpected(PemError{PemError::Kind::Io, corvane::platform::os_error_text(error)});
    }
    return PemReader(std::unique_ptr<std::FILE, FileCloser>(f));
  }

  // The next section, std::nullopt at the end of the file.
  std::expected<std::optional<PemSection>, PemError> next() {
    std::string line;
    for (;;) {
      auto got = read_line(line);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::optional<PemSection>();
      const std::string_view text = trim_end(line);
      constexpr std::string_view begin = "-----BEGIN ";
      constexpr std::string_view dashes = "-----";
      // Only lines starting at column one with the begin marker open a section; anything else,
      // indented markers included, is skipped.
      if (!text.starts_with(begin)) continue;
      // "-----BEGIN -----" is just long enough and yields an empty label.
      if (text.size() < begin.size() + dashes.size() || !text.ends_with(dashes))
        return std::unexpected(PemError{PemError::Kind::IllegalSectionStart, line});
      std::string label(text.substr(begin.size(), text.size() - begin.size() - dashes.size()));
      return read_body(std::move(label));
    }
  }

 private:
  explicit PemReader(std::unique_ptr<std::FILE, FileCloser> file) : file_(std::move(file)) {}

  std::expected<std::optional<PemSection>, PemError> read_body(std::string label) {
    // The end line must repeat the label exactly; "-----END X-----" does not close a "Y" section.
    const std::string end_marker = "-----END " + label + "-----";
    std::string base64;
    std::string line;
    for (;;) {
      auto got = read_line(line);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(PemError{PemError::Kind::SectionEndMissing, end_marker});
      const std::string_view text = trim_end(line);
      if (text == end_marker) break;
      // Blanks inside body lines are dropped; header lines or a nested BEGIN stay in and fail the
      // decode, since ":" and "-" are outside the alphabet.
      for (const char c : text)
        if (!is_blank(c)) base64 += c;
    }
    auto der = base64_decode(base64);
    // The Base64 failure travels whole; detail stays empty.
    if (!der) return std::unexpected(PemError{PemError::Kind::Base64, {}, der.error()});
    return PemSection{std::move(label), std::move(*der)};
  }

  // One line with its terminator; false at the end of the file.
  std::expected<bool, PemError> read_line(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        // A last line without a newline still counts; the next call finds line empty and returns
        // false.
        if (eof_) return !line.empty();
        errno = 0;
        // Reset so a read error reports the read's own errno, or EIO if none was set.
        len_ = std::fread(buffer_.data(), 1, buffer_.size(), file_.get());
        pos_ = 0;
        if (len_ == 0) {
          if (std::ferror(file_.get()))
            return std::unexpected(PemError{PemError::Kind::Io, corvane::platform::os_error_text(errno ? errno : EIO)});
          eof_ = true;
          return !line.empty();
        }
      }
      const char* start = buffer_.data() + pos_;
      // Searches only the unread window [pos_, len_).
      const char* stop = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (stop) {
        line.append(start, stop + 1);
        pos_ += static_cast<std::size_t>(stop + 1 - start);
        return true;
      }
      // No newline in what is left: keep it and refill, so a line longer than the buffer spans
      // several reads.
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::vector<char> buffer_ = std::vector<char>(8 * 1024);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  // Set once fread returns nothing without error; no read is tried after it.
  bool eof_ = false;
};

// format is written only when true is returned.
bool is_private_key_label(std::string_view label, PrivateKeyFormat& format) {
  if (label == "PRIVATE KEY") {
    format = PrivateKeyFormat::Pkcs8;
    return true;
  }
  if (label == "RSA PRIVATE KEY") {
    format = PrivateKeyFormat::Pkcs1;
    return true;
  }
  if (label == "EC PRIVATE KEY") {
    format = PrivateKeyFormat::Sec1;
    return true;
  }
  return false;
}

// For certificate files: I/O text as is, Base64 failures through name().
corvane::Error chain_error(const PemError& e) {
  switch (e.kind) {
    case PemError::Kind::Io:
      return corvane::Error(e.detail);
    case PemError::Kind::IllegalSectionStart:
      return corvane::Error("illegal section start: " + corvane::debug_string(e.detail));
    case PemError::Kind::SectionEndMissing:
      return corvane::Error("section end " + corvane::debug_string(e.detail) + " missing");
    case PemError::Kind::Base64:
      return corvane::Error(e.base64.name());
  }
  return corvane::Error(e.detail);
}

// For key files: every kind gets a prefix, Base64 failures through text(); a missing end reads
// "missing section end marker" here but "section end ... missing" in chain_error.
corvane::Error key_error(const PemError& e) {
  switch (e.kind) {
    case PemError::Kind::Io:
      return corvane::Error("I/O error: " + e.detail);
    case PemError::Kind::IllegalSectionStart:
      return corvane::Error("illegal section start: " + corvane::debug_string(e.detail));
    case PemError::Kind::SectionEndMissing:
      return corvane::Error("missing section end marker: " + corvane::debug_string(e.detail));
    case PemError::Kind::Base64:
      return corvane::Error("base64 decode error: " + e.base64.text());
  }
  return corvane::Error(e.detail);
}

}  // namespace

// Keeps CERTIFICATE sections in file order and drops others after decoding them; a file without
// any gives an empty vector, which set_single_certificate and ClientCertificateVerifier::build
// each reject.
corvane::Result<std::vector<CertificateDer>> load_cert_chain(const std::string& path) {
  auto reader = PemReader::open(path);
  if (!reader) return std::unexpected(chain_error(reader.error()));
  std::vector<CertificateDer> certificates;
  for (;;) {
    auto section = reader->next();
    if (!section) return std::unexpected(chain_error(section.error()));
    if (!*section) return certificates;
    if ((*section)->label == "CERTIFICATE") certificates.push_back(std::move((*section)->der));
  }
}

// The first key section wins; sections before it are still decoded, so a broken one there fails
// the load, and none at all gives "no items found".
corvane::Result<PrivateKeyDer> load_private_key(const std::string& path) {
  auto reader = PemReader::open(path);
  if (!reader) return std::unexpected(key_error(reader.error()));
  for (;;) {
    auto section = reader->next();
    if (!section) return std::unexpected(key_error(section.error()));
    if (!*section) return corvane::fail("no items found");
    PrivateKeyFormat format;
    if (is_private_key_label((*section)->label, format)) return PrivateKeyDer{format, std::move((*section)->der)};
  }
}

}  // namespace kvo_corvane
