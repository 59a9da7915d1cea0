#include "corvane/config/app_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app_config_yaml.hpp"
#include "corvane/runtime/platform.hpp"
#include "corvane/runtime/text.hpp"

namespace corvane {

namespace {

using yaml::Event;
using yaml::EventKind;

// Keys from the document root down to the node being read.
using Path = std::vector<std::string_view>;

std::unexpected<Error> node_error(const Path& path, const yaml::Mark& mark, std::string_view message) {
  std::string text;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) text += '.';
    text += path[i];
  }
  if (!text.empty()) text += ": ";
  text += message;
  text += yaml::position_suffix(mark);
  return std::unexpected(Error(std::move(text)));
}

std::string invalid_type(const Event& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", yaml::describe(found), expected);
}

struct MappingRead {
  std::vector<bool> seen;
  yaml::Mark mark;
};

// Walks the events of one document. Every read_* takes the index of the
// node's first event and leaves it after the node's last one.
class Reader {
 public:
  explicit Reader(const yaml::Document& doc) : doc_(doc) {}

  Result<const Event*> at(std::size_t pos) const {
    if (pos < doc_.events.size()) return &doc_.events[pos];
    return fail(doc_.error.value_or("EOF while parsing a value"));
  }

  // Runs `read` on the node at `pos`, following an alias to its anchored node.
  template <class F>
  auto with_node(std::size_t& pos, F&& read) const -> decltype(read(pos)) {
    auto ev = at(pos);
    if (!ev) return std::unexpected(ev.error());
    if ((*ev)->kind == EventKind::Alias) {
      std::size_t target = (*ev)->alias_target;
      ++pos;
      return read(target);
    }
    return read(pos);
  }

  VoidResult skip(std::size_t& pos) const {
    int depth = 0;
    do {
      auto ev = at(pos);
      if (!ev) return std::unexpected(ev.error());
      switch ((*ev)->kind) {
        case EventKind::SequenceStart:
        case EventKind::MappingStart:
          ++depth;
          break;
        case EventKind::SequenceEnd:
        case EventKind::MappingEnd:
          --depth;
          break;
        default:
          break;
      }
      ++pos;
    } while (depth > 0);
    return {};
  }

  Result<std::uint64_t> read_unsigned(std::size_t& pos, const Path& path, std::string_view type_name,
                                      std::uint64_t max) const {
    return with_node(pos, [&](std::size_t& p) -> Result<std::uint64_t> {
      const Event& e = doc_.events[p];
      std::optional<yaml::Integer> n;
      if (e.kind == EventKind::Scalar && !e.value.starts_with('-')) {
        auto r = yaml::resolve(e);
        if (r.kind == yaml::Resolved::Kind::Int) n = r.integer;
      }
      if (!n) return node_error(path, e.mark, invalid_type(e, type_name));
      if (!n->magnitude || *n->magnitude > max)
        return node_error(path, e.mark, fmt::format("invalid value: integer `{}`, expected {}", n->decimal, type_name));
      ++p;
      return *n->magnitude;
    });
  }

  Result<std::uint16_t> read_u16(std::size_t& pos, const Path& path) const {
    auto v = read_unsigned(pos, path, "u16", UINT16_MAX);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
  }

  Result<std::uint64_t> read_usize(std::size_t& pos, const Path& path) const {
    return read_unsigned(pos, path, "usize", UINT64_MAX);
  }

  Result<bool> read_bool(std::size_t& pos, const Path& path) const {
    return with_node(pos, [&](std::size_t& p) -> Result<bool> {
      const Event& e = doc_.events[p];
      if (e.kind == EventKind::Scalar) {
        auto r = yaml::resolve(e);
        if (r.kind == yaml::Resolved::Kind::Bool) {
          ++p;
          return r.boolean;
        }
      }
      return node_error(path, e.mark, invalid_type(e, "a boolean"));
    });
  }

  // Any scalar, whatever its style or tag, as its text.
  Result<std::string> read_string(std::size_t& pos, const Path& path) const {
    return with_node(pos, [&](std::size_t& p) -> Result<std::string> {
      const Event& e = doc_.events[p];
      if (e.kind != EventKind::Scalar) return node_error(path, e.mark, invalid_type(e, "a string"));
      ++p;
      return e.value;
    });
  }

  // Null forms make the field absent; anything else is read by `inner`.
  template <class F>
  auto read_optional(std::size_t& pos, Path& path, F&& inner) const
      -> Result<std::optional<typename decltype(inner(pos, path))::value_type>> {
    using T = typename decltype(inner(pos, path))::value_type;
    return with_node(pos, [&](std::size_t& p) -> Result<std::optional<T>> {
      const Event& e = doc_.events[p];
      if (e.kind == EventKind::Scalar) {
        if (e.tag == yaml::kTagNull) {
          if (!yaml::is_null_text(e.value))
            return node_error(path, e.mark, fmt::format("invalid value: {}, expected null", yaml::describe(e)));
          ++p;
          return std::optional<T>();
        }
        if (yaml::resolve(e).kind == yaml::Resolved::Kind::Null) {
          ++p;
          return std::optional<T>();
        }
      }
      auto v = inner(p, path);
      if (!v) return std::unexpected(v.error());
      return std::optional<T>(std::move(*v));
    });
  }

  // A mapping read against a record's keys: `on_field(index, pos, path)` reads
  // the value of a known key (path already extended by the key); other keys
  // are skipped with their values.
  template <class OnField>
  Result<MappingRead> read_mapping(std::size_t& pos, Path& path, std::string_view struct_name,
                                   std::span<const std::string_view> keys, bool empty_scalar_is_empty_map,
                                   OnField&& on_field) const {
    return with_node(pos, [&](std::size_t& p) -> Result<MappingRead> {
      const Event& start = doc_.events[p];
      MappingRead out{std::vector<bool>(keys.size(), false), start.mark};
      if (empty_scalar_is_empty_map && start.kind == EventKind::Scalar && start.plain && start.value.empty()) {
        ++p;
        return out;
      }
      if (start.kind != EventKind::MappingStart) return node_error(path, start.mark, invalid_type(start, struct_name));
      ++p;
      for (;;) {
        auto ev = at(p);
        if (!ev) return std::unexpected(ev.error());
        if ((*ev)->kind == EventKind::MappingEnd) {
          ++p;
          return out;
        }
        auto key = read_key(p, path);
        if (!key) return std::unexpected(key.error());
        std::size_t index = 0;
        while (index < keys.size() && keys[index] != *key) ++index;
        if (index == keys.size()) {
          if (auto s = skip(p); !s) return std::unexpected(s.error());
          continue;
        }
        if (out.seen[index]) return node_error(path, start.mark, fmt::format("duplicate field `{}`", keys[index]));
        out.seen[index] = true;
        path.push_back(keys[index]);
        VoidResult r = on_field(index, p, path);
        path.pop_back();
        if (!r) return std::unexpected(r.error());
      }
    });
  }

 private:
  Result<std::string_view> read_key(std::size_t& pos, const Path& path) const {
    return with_node(pos, [&](std::size_t& p) -> Result<std::string_view> {
      const Event& e = doc_.events[p];
      if (e.kind != EventKind::Scalar) return node_error(path, e.mark, invalid_type(e, "field identifier"));
      ++p;
      return std::string_view(e.value);
    });
  }

  const yaml::Document& doc_;
};

template <class T>
VoidResult assign(T& field, Result<T> value) {
  if (!value) return std::unexpected(value.error());
  field = std::move(*value);
  return {};
}

Result<LogConfiguration> read_log(const Reader& r, std::size_t& pos, Path& path) {
  static constexpr std::array<std::string_view, 2> keys{"level", "max_files"};
  LogConfiguration c;
  auto m = r.read_mapping(
      pos, path, "struct LogConfiguration", keys, false, [&](std::size_t i, std::size_t& p, Path& path) -> VoidResult {
        if (i == 0)
          return assign(c.level,
                        r.read_optional(p, path, [&](std::size_t& q, Path& path) { return r.read_string(q, path); }));
        return assign(c.max_files,
                      r.read_optional(p, path, [&](std::size_t& q, Path& path) { return r.read_usize(q, path); }));
      });
  if (!m) return std::unexpected(m.error());
  return c;
}

Result<WebRtcBinConfiguration> read_webrtcbin(const Reader& r, std::size_t& pos, Path& path) {
  static constexpr std::array<std::string_view, 1> keys{"latency"};
  WebRtcBinConfiguration c;
  auto m = r.read_mapping(pos, path, "struct WebRtcBinConfiguration", keys, false,
                          [&](std::size_t, std::size_t& p, Path& path) -> VoidResult {
                            return assign(c.latency, r.read_optional(p, path, [&](std::size_t& q, Path& path) {
                              return r.read_u16(q, path);
                            }));
                          });
  if (!m) return std::unexpected(m.error());
  return c;
}

Result<RtpH264DepayConfiguration> read_rtph264depay(const Reader& r, std::size_t& pos, Path& path) {
  static constexpr std::array<std::string_view, 1> keys{"request-keyframe"};
  RtpH264DepayConfiguration c;
  auto m = r.read_mapping(pos, path, "struct RtpH264DepayConfiguration", keys, false,
                          [&](std::size_t, std::size_t& p, Path& path) -> VoidResult {
                            return assign(c.request_keyframe, r.read_optional(p, path, [&](std::size_t& q, Path& path) {
                              return r.read_bool(q, path);
                            }));
                          });
  if (!m) return std::unexpected(m.error());
  return c;
}

Result<GStreamerElementsConfiguration> read_elements(const Reader& r, std::size_t& pos, Path& path) {
  static constexpr std::array<std::string_view, 2> keys{"webrtcbin", "rtph264depay"};
  GStreamerElementsConfiguration c;
  auto m = r.read_mapping(pos, path, "struct GStreamerElementsConfiguration", keys, false,
                          [&](std::size_t i, std::size_t& p, Path& path) -> VoidResult {
                            if (i == 0)
                              return assign(c.webrtcbin, r.read_optional(p, path, [&](std::size_t& q, Path& path) {
                                return read_webrtcbin(r, q, path);
                              }));
                            return assign(c.rtph264depay, r.read_optional(p, path, [&](std::size_t& q, Path& path) {
                              return read_rtph264depay(r, q, path);
                            }));
                          });
  if (!m) return std::unexpected(m.error());
  return c;
}

Result<GStreamerConfiguration> read_gstreamer(const Reader& r, std::size_t& pos, Path& path) {
  static constexpr std::array<std::string_view, 4> keys{"elements", "GST_DEBUG", "GST_DEBUG_NO_COLOR",
                                                        "GST_DEBUG_FILE"};
  GStreamerConfiguration c;
  auto text = [&](std::size_t& q, Path& path) { return r.read_string(q, path); };
  auto m = r.read_mapping(
      pos, path, "struct GStreamerConfiguration", keys, false,
      [&](std::size_t i, std::size_t& p, Path& path) -> VoidResult {
        switch (i) {
          case 0:
            return assign(c.elements, r.read_optional(p, path, [&](std::size_t& q, Path& path) {
              return read_elements(r, q, path);
            }));
          case 1:
            return assign(c.gst_debug, r.read_optional(p, path, text));
          case 2:
            return assign(c.gst_debug_no_color,
                          r.read_optional(p, path, [&](std::size_t& q, Path& path) { return r.read_bool(q, path); }));
          default:
            return assign(c.gst_debug_file, r.read_optional(p, path, text));
        }
      });
  if (!m) return std::unexpected(m.error());
  return c;
}

Result<ApplicationConfiguration> read_application(const Reader& r, std::size_t& pos, Path& path) {
  static constexpr std::array<std::string_view, 4> keys{"server_port", "log", "gstreamer", "audio_enabled"};
  ApplicationConfiguration c;
  auto m = r.read_mapping(
      pos, path, "struct ApplicationConfiguration", keys, true,
      [&](std::size_t i, std::size_t& p, Path& path) -> VoidResult {
        switch (i) {
          case 0:
            return assign(c.server_port, r.read_u16(p, path));
          case 1:
            return assign(c.log,
                          r.read_optional(p, path, [&](std::size_t& q, Path& path) { return read_log(r, q, path); }));
          case 2:
            return assign(c.gstreamer, r.read_optional(p, path, [&](std::size_t& q, Path& path) {
              return read_gstreamer(r, q, path);
            }));
          default:
            return assign(c.audio_enabled,
                          r.read_optional(p, path, [&](std::size_t& q, Path& path) { return r.read_bool(q, path); }));
        }
      });
  if (!m) return std::unexpected(m.error());
  if (!m->seen[0]) return node_error(path, m->mark, "missing field `server_port`");
  return c;
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error_text(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(platform::os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<ApplicationConfiguration> parse_configuration(std::string_view text) {
  yaml::EventLoader loader(text);
  auto doc = loader.first_document();
  if (!doc) return fail("EOF while parsing a value");
  Reader reader(*doc);
  std::size_t pos = 0;
  Path path;
  auto configuration = read_application(reader, pos, path);
  if (!configuration) return configuration;
  // A syntax error after the top-level node that reading never reached.
  if (doc->error) return fail(*doc->error);
  if (loader.has_further_document())
    return fail("deserializing from YAML containing more than one document is not supported");
  return configuration;
}

void append_member_name(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  append_json_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_log(std::string& out, const LogConfiguration& c) {
  bool first = true;
  out += '{';
  if (c.level) {
    append_member_name(out, first, "level");
    append_json_string(out, *c.level);
  }
  if (c.max_files) {
    append_member_name(out, first, "max_files");
    out += fmt::format("{}", *c.max_files);
  }
  out += '}';
}

void append_elements(std::string& out, const GStreamerElementsConfiguration& c) {
  bool first = true;
  out += '{';
  if (c.webrtcbin) {
    append_member_name(out, first, "webrtcbin");
    out += '{';
    if (c.webrtcbin->latency) out += fmt::format("\"latency\":{}", *c.webrtcbin->latency);
    out += '}';
  }
  if (c.rtph264depay) {
    append_member_name(out, first, "rtph264depay");
    out += '{';
    if (c.rtph264depay->request_keyframe) {
      out += "\"request-keyframe\":";
      append_bool(out, *c.rtph264depay->request_keyframe);
    }
    out += '}';
  }
  out += '}';
}

void append_gstreamer(std::string& out, const GStreamerConfiguration& c) {
  bool first = true;
  out += '{';
  if (c.elements) {
    append_member_name(out, first, "elements");
    append_elements(out, *c.elements);
  }
  if (c.gst_debug) {
    append_member_name(out, first, "GST_DEBUG");
    append_json_string(out, *c.gst_debug);
  }
  if (c.gst_debug_no_color) {
    append_member_name(out, first, "GST_DEBUG_NO_COLOR");
    append_bool(out, *c.gst_debug_no_color);
  }
  if (c.gst_debug_file) {
    append_member_name(out, first, "GST_DEBUG_FILE");
    append_json_string(out, *c.gst_debug_file);
  }
  out += '}';
}

}  // namespace

Result<ApplicationConfiguration> get_app_config(const std::string& path) {
  auto text = read_file(path);
  auto configuration =
      text ? parse_configuration(*text) : Result<ApplicationConfiguration>(std::unexpected(text.error()));
  if (!configuration) return fail("Failed to read configuration file '{}': {}", path, configuration.error().message());
  return configuration;
}

std::string to_json(const ApplicationConfiguration& c) {
  std::string out = fmt::format("{{\"server_port\":{}", c.server_port);
  if (c.log) {
    out += ",\"log\":";
    append_log(out, *c.log);
  }
  if (c.gstreamer) {
    out += ",\"gstreamer\":";
    append_gstreamer(out, *c.gstreamer);
  }
  if (c.audio_enabled) {
    out += ",\"audio_enabled\":";
    append_bool(out, *c.audio_enabled);
  }
  out += '}';
  return out;
}

}  // namespace corvane
