// Level texts and KVO_LOG directives.
#include "logging_internal.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace corvane::log {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Module paths as written in code: word characters, "::", "-" and "."; any
// non-ASCII byte is taken as part of a word.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.') continue;
    return false;
  }
  return true;
}

}  // namespace

std::expected<LevelFilter, std::string> parse_level_filter(std::string_view text) {
  if (text.empty()) return LevelFilter::Error;
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> words{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [word, level] : words) {
    if (iequals(text, word)) return level;
  }
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string(kLevelFilterParseError));
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kLevelFilterParseError));
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 5) return std::unexpected(std::string(kLevelFilterParseError));
  }
  return static_cast<LevelFilter>(value);
}

bool level_passes(LevelFilter filter, Level level) { return static_cast<int>(level) <= static_cast<int>(filter); }

std::expected<Directive, std::string> parse_directive(std::string_view piece) {
  piece = trim(piece);
  if (piece.empty()) return std::unexpected(std::string("empty directive"));
  if (piece.find('[') != std::string_view::npos || piece.find('{') != std::string_view::npos)
    return std::unexpected(std::string("span and field filters are not supported"));
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level_filter(piece)) return Directive{std::nullopt, *level};
    if (!valid_target(piece)) return std::unexpected(fmt::format("invalid target `{}`", piece));
    return Directive{std::string(piece), LevelFilter::Trace};
  }
  const auto target = piece.substr(0, eq);
  const auto level_text = piece.substr(eq + 1);
  if (target.empty()) return std::unexpected(std::string("missing target before `=`"));
  if (!valid_target(target)) return std::unexpected(fmt::format("invalid target `{}`", target));
  if (level_text.find('=') != std::string_view::npos) return std::unexpected(std::string("more than one `=`"));
  auto level = parse_level_filter(level_text);
  if (!level) return std::unexpected(level.error());
  return Directive{std::string(target), *level};
}

TargetFilter::TargetFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

bool TargetFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& d : directives_) {
    std::size_t length = 0;
    if (d.target) {
      if (!target.starts_with(*d.target)) continue;
      length = d.target->size() + 1;  // any target outranks the global level
    }
    if (!best || length >= best_length) {
      best = &d;
      best_length = length;
    }
  }
  return best && level_passes(best->level, level);
}

TargetFilter build_filter(LevelFilter configured, std::string_view spec, std::vector<IgnoredDirective>* ignored) {
  std::vector<Directive> directives;
  while (true) {
    const auto comma = spec.find(',');
    const auto piece = spec.substr(0, comma);
    if (!trim(piece).empty()) {
      if (auto d = parse_directive(piece)) {
        directives.push_back(std::move(*d));
      } else if (ignored) {
        ignored->push_back(IgnoredDirective{std::string(piece), std::move(d.error())});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (directives.empty()) return TargetFilter::everything(configured);
  return TargetFilter(std::move(directives));
}

}  // namespace corvane::log
