/*
 * Builds signaling messages, writes them out as JSON text by hand, and makes random version-4 UUID
 * strings; get_message_text writes the keys in a fixed order and leaves out absent optional
 * fields.
 */
#include "corvane/signaling/signaling_server_message.hpp"

#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "corvane/runtime/text.hpp"

namespace corvane {

SignalingServerMessage create_signaling_message(std::string correlation_id, std::string target_id, std::string data) {
  return SignalingServerMessage{"signaling", std::move(correlation_id), std::move(target_id), std::move(data)};
}

std::string get_message_text(const SignalingServerMessage& message) {
  std::string out = "{\"type\":";
  append_json_string(out, message.message_type);
  out += ",\"correlationId\":";
  append_json_string(out, message.correlation_id);
  if (message.target_id) {
    out += ",\"targetId\":";
    append_json_string(out, *message.target_id);
  }
  if (message.data) {
    out += ",\"data\":";
    // Appended raw rather than as a JSON string, so data must already hold valid JSON, or the
    // whole message comes out malformed.
    out += *message.data;
  }
  out += '}';
  return out;
}

std::string new_uuid_v4() {
  // boost::uuids::random_generator is not thread-safe; one per thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace corvane
