#include "app_config_yaml.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <yaml.h>

#include "corvane/runtime/text.hpp"

namespace corvane::yaml {

std::string position_suffix(const Mark& mark) {
  if (mark.line == 0 && mark.column == 0) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

namespace {

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

std::string parser_error_text(const yaml_parser_t& p) {
  std::string text = p.problem ? p.problem : "unknown YAML error";
  Mark problem = to_mark(p.problem_mark);
  if (p.error == YAML_READER_ERROR) {
    // The reader reports a byte offset, not a line.
    text += fmt::format(" at position {}", p.problem_offset);
  } else {
    text += position_suffix(problem);
  }
  if (p.context) {
    text += ", ";
    text += p.context;
    Mark context = to_mark(p.context_mark);
    if (context.line != problem.line || context.column != problem.column) text += position_suffix(context);
  }
  return text;
}

Event make_event(EventKind kind, Mark mark) {
  Event e;
  e.kind = kind;
  e.mark = mark;
  return e;
}

std::string to_text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

}  // namespace

struct EventLoader::Parser {
  yaml_parser_t parser;
  bool failed = false;
  bool at_stream_end = false;

  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser); }

  // nullopt on a syntax error (text in `error`).
  struct Owned {
    yaml_event_t event;
    ~Owned() { yaml_event_delete(&event); }
  };
  bool next(Owned& out, std::string& error) {
    if (!yaml_parser_parse(&parser, &out.event)) {
      failed = true;
      error = parser_error_text(parser);
      // Keep the destructor of `out` harmless.
      out.event.type = YAML_NO_EVENT;
      return false;
    }
    if (out.event.type == YAML_STREAM_END_EVENT) at_stream_end = true;
    return true;
  }
};

EventLoader::EventLoader(std::string_view text) : parser_(std::make_unique<Parser>(text)) {}
EventLoader::~EventLoader() = default;

std::optional<Document> EventLoader::first_document() {
  Document doc;
  std::map<std::string, std::size_t> anchors;
  std::string error;

  auto anchor_here = [&](const yaml_char_t* anchor) {
    if (anchor) anchors[to_text(anchor)] = doc.events.size();
  };

  for (;;) {
    Parser::Owned owned;
    if (!parser_->next(owned, error)) {
      doc.error = error;
      return doc;
    }
    const yaml_event_t& e = owned.event;
    Mark mark = to_mark(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return std::nullopt;
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(to_text(e.data.alias.anchor));
        if (it == anchors.end()) {
          doc.error = "unknown anchor" + position_suffix(mark);
          parser_->failed = true;
          return doc;
        }
        Event ev = make_event(EventKind::Alias, mark);
        ev.alias_target = it->second;
        doc.events.push_back(std::move(ev));
        break;
      }
      case YAML_SCALAR_EVENT: {
        anchor_here(e.data.scalar.anchor);
        Event ev = make_event(EventKind::Scalar, mark);
        ev.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        ev.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        ev.tag = to_text(e.data.scalar.tag);
        doc.events.push_back(std::move(ev));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        anchor_here(e.data.sequence_start.anchor);
        doc.events.push_back(make_event(EventKind::SequenceStart, mark));
        break;
      case YAML_SEQUENCE_END_EVENT:
        doc.events.push_back(make_event(EventKind::SequenceEnd, mark));
        break;
      case YAML_MAPPING_START_EVENT:
        anchor_here(e.data.mapping_start.anchor);
        doc.events.push_back(make_event(EventKind::MappingStart, mark));
        break;
      case YAML_MAPPING_END_EVENT:
        doc.events.push_back(make_event(EventKind::MappingEnd, mark));
        break;
      case YAML_NO_EVENT:
        break;
    }
  }
}

bool EventLoader::has_further_document() {
  if (parser_->at_stream_end) return false;
  if (parser_->failed) return true;
  Parser::Owned owned;
  std::string error;
  if (!parser_->next(owned, error)) return true;
  return owned.event.type != YAML_STREAM_END_EVENT;
}

// ---- core schema

bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> parse_bool_text(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

namespace {

int digit_value(char c, int base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else
    return -1;
  return v < base ? v : -1;
}

// Digits of any length in `base`; the decimal rendering is kept exact even
// beyond 64 bits so messages show the number as written.
std::optional<Integer> parse_digits(std::string_view digits, int base, bool negative) {
  if (digits.empty()) return std::nullopt;
  std::vector<std::uint8_t> dec{0};  // little-endian decimal digits
  std::uint64_t value = 0;
  bool fits = true;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    if (fits) {
      if (value > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
        fits = false;
      else
        value = value * base + d;
    }
    int carry = d;
    for (auto& x : dec) {
      int v = x * base + carry;
      x = static_cast<std::uint8_t>(v % 10);
      carry = v / 10;
    }
    while (carry) {
      dec.push_back(static_cast<std::uint8_t>(carry % 10));
      carry /= 10;
    }
  }
  while (dec.size() > 1 && dec.back() == 0) dec.pop_back();
  Integer out;
  out.negative = negative && !(dec.size() == 1 && dec[0] == 0);
  if (fits) out.magnitude = value;
  if (out.negative) out.decimal.push_back('-');
  for (auto it = dec.rbegin(); it != dec.rend(); ++it) out.decimal.push_back(static_cast<char>('0' + *it));
  return out;
}

bool all_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Integer> parse_integer_text(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (!negative && body.size() > 2 && body[0] == '0') {
    switch (body[1]) {
      case 'x':
        return parse_digits(body.substr(2), 16, false);
      case 'o':
        return parse_digits(body.substr(2), 8, false);
      case 'b':
        return parse_digits(body.substr(2), 2, false);
      default:
        break;
    }
  }
  if (!all_decimal(body)) return std::nullopt;
  // A leading zero followed by more digits is text, not a number.
  if (body.size() > 1 && body[0] == '0') return std::nullopt;
  return parse_digits(body, 10, negative);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf and .nan forms.
std::optional<double> parse_float_text(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::nan("");
  std::size_t i = 0, n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // Leading zeros followed only by digits stay text (see parse_integer_text).
  if (all_decimal(body) && body.size() > 1 && body[0] == '0') return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range)
    value = HUGE_VAL;  // only overflow reaches here with a valid form
  else if (ec != std::errc() || ptr != body.data() + body.size())
    return std::nullopt;
  return negative ? -value : value;
}

// Shortest round-trip digits, written without an exponent and always with a
// decimal point.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // value = 0.d1d2d3... * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out = sign;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::optional<Integer> parse_unsigned_text(std::string_view t) {
  if (!t.empty() && t[0] == '-') return std::nullopt;
  return parse_integer_text(t);
}

Resolved resolve(const Event& s) {
  Resolved r;
  const std::string& t = s.value;
  auto as_null = [&] {
    r.kind = Resolved::Kind::Null;
    return r;
  };
  auto as_bool = [&](bool b) {
    r.kind = Resolved::Kind::Bool;
    r.boolean = b;
    return r;
  };
  auto as_int = [&](Integer i) {
    r.kind = Resolved::Kind::Int;
    r.integer = std::move(i);
    return r;
  };
  auto as_float = [&](double d) {
    r.kind = Resolved::Kind::Float;
    r.floating = d;
    return r;
  };
  auto as_str = [&] {
    r.kind = Resolved::Kind::Str;
    return r;
  };

  // An explicit core tag decides the type; text that does not fit it stays text.
  if (s.tag == kTagStr) return as_str();
  if (s.tag == kTagNull) return is_null_text(t) ? as_null() : as_str();
  if (s.tag == kTagBool) {
    if (auto b = parse_bool_text(t)) return as_bool(*b);
    return as_str();
  }
  if (s.tag == kTagInt) {
    if (auto i = parse_integer_text(t)) return as_int(std::move(*i));
    return as_str();
  }
  if (s.tag == kTagFloat) {
    if (auto i = parse_integer_text(t)) return as_float(static_cast<double>(std::stod(i->decimal)));
    if (auto d = parse_float_text(t)) return as_float(*d);
    return as_str();
  }
  // Quoted and block scalars, and the non-specific tag "!", are always text.
  if (!s.plain || s.tag == "!") return as_str();
  if (is_null_text(t)) return as_null();
  if (auto b = parse_bool_text(t)) return as_bool(*b);
  if (auto i = parse_integer_text(t)) return as_int(std::move(*i));
  if (auto d = parse_float_text(t)) return as_float(*d);
  return as_str();
}

std::string describe(const Resolved& r, std::string_view text) {
  switch (r.kind) {
    case Resolved::Kind::Null:
      return "unit value";
    case Resolved::Kind::Bool:
      return fmt::format("boolean `{}`", r.boolean ? "true" : "false");
    case Resolved::Kind::Int:
      return fmt::format("integer `{}`", r.integer.decimal);
    case Resolved::Kind::Float:
      return fmt::format("floating point `{}`", float_text(r.floating));
    case Resolved::Kind::Str:
      return "string " + debug_string(text);
  }
  return {};
}

std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::Scalar:
      return describe(resolve(e), e.value);
    case EventKind::SequenceStart:
      return "sequence";
    case EventKind::MappingStart:
      return "map";
    default:
      return "unexpected event";
  }
}

}  // namespace corvane::yaml
