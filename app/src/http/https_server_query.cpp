// Form decoding of request query strings.

#include <string>
#include <string_view>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "corvane/runtime/text.hpp"
#include "kvo_corvane/http/https_server.hpp"

namespace kvo_corvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For query strings that Boost.URL refuses (a stray "%", or characters a
// URL may not hold): valid escapes are decoded, everything else kept.
std::string lenient_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryMap lenient_query_map(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    map.insert_or_assign(corvane::utf8_lossy(lenient_decode(key)), corvane::utf8_lossy(lenient_decode(value)));
  }
  return map;
}

}  // namespace

QueryMap parse_query_map(std::string_view query) {
  // Boost.URL 1.81 reads the query up to a NUL, not to the view's end
  // (boostorg/url issue 757, still open in 1.82; fix in boostorg/url pull
  // request 764): it gets a terminated copy of its own, never a view into
  // the request buffer.
  const std::string owned(query);
  const boost::urls::string_view text(owned.c_str(), owned.size());
  if (!boost::urls::parse_query(text)) return lenient_query_map(query);
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  QueryMap map;
  // Checked above, so this constructor does not throw. (Boost 1.81 lacks the
  // definition of the one taking the parsed view.)
  for (const auto& param : boost::urls::params_view(text, options)) {
    if (param.key.empty() && !param.has_value) continue;  // "&&"
    map.insert_or_assign(corvane::utf8_lossy(param.key), corvane::utf8_lossy(param.value));
  }
  return map;
}

}  // namespace kvo_corvane
