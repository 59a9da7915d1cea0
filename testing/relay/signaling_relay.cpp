/*
 * Implements SignalingRelay on a shared State. The TestSignalingServer's frame hook calls on_frame
 * on the server's thread. initSession requests are answered there, and each accepted request gets
 * a Session whose worker thread starts a SimulatedCamera, forwards its offer, candidates and ICE
 * states, and then stops it. Signaling requests from the program reach the session's camera by
 * session id. A watcher thread flags sessions whose WebSocket ended and joins finished workers.
 * One mutex guards the session list and every RelayedSession field, and each change notifies
 * changed, which the watcher and the wait_for_* methods wait on.
 */
#include "kvo_testing/signaling_relay.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "kvo_testing/wait_until.hpp"

namespace kvo_testing {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The generator is thread_local, so the server thread and each session worker use their own.
std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// Lower-case hex of the given length, from an engine seeded once per thread.
std::string random_hex(std::size_t digits) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out += kHex[engine() % 16];
  return out;
}

// Gives an empty string when object is not an object, lacks key, or holds a non-string there, so
// callers need no type checks.
std::string text_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void note(const std::string& line) { std::fprintf(stderr, "signaling relay: %s\n", line.c_str()); }

// info is read and written under State::mutex. stop is atomic because the watcher and shut_down
// set it while the worker polls it without the lock. finished tells the watcher that the worker
// can be joined.
struct Session {
  RelayedSession info;
  std::shared_ptr<SimulatedCamera> camera;
  std::atomic<bool> stop{false};
  bool finished = false;
  std::thread worker;
};

}  // namespace

// The callbacks capture a raw pointer to this State. It stays valid because shut_down joins the
// watcher and every worker and destroys the server before the owning relay releases it.
struct SignalingRelay::State {
  RelayOptions options;
  std::unique_ptr<TestSignalingServer> server;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool closing = false;
  std::vector<std::shared_ptr<Session>> sessions;  // in start order
  std::size_t refused = 0;
  std::thread watcher;

  // Linear search under the lock; an empty or unknown id gives nullptr.
  std::shared_ptr<Session> find(const std::string& session_id) {
    std::lock_guard lock(mutex);
    for (auto& s : sessions)
      if (s->info.session_id == session_id) return s;
    return nullptr;
  }

  void send(std::size_t connection, const ordered& message) { server->send_text(message.dump(), connection); }

  void on_frame(const ReceivedFrame& frame) {
    // Binary frames, text that is not a JSON object, and types other than initSession and
    // signaling are ignored.
    if (!frame.text) return;
    const json message = json::parse(frame.payload, nullptr, false);
    if (!message.is_object()) return;
    const std::string type = text_field(message, "type");
    if (type == "initSession") {
      handle_init_session(frame.connection, frame.payload, message);
    } else if (type == "signaling") {
      handle_signaling(frame.connection, message);
    }
  }

  void handle_init_session(std::size_t connection, const std::string& text, const json& message) {
    const std::string target = text_field(message, "targetId");
    const std::string correlation_id = text_field(message, "correlationId");
    // The target must match a configured id exactly, case-sensitively.
    const bool known = std::find(options.targets.begin(), options.targets.end(), target) != options.targets.end();
    if (!known) {
      {
        // refused is counted before the error envelope is sent, so refused_requests can rise just
        // before the frame goes out.
        std::lock_guard lock(mutex);
        ++refused;
        changed.notify_all();
      }
      send(connection, ordered{{"type", "error"},
                               {"reason", "Target '" + target + "' is not available"},
                               {"code", "404"},
                               {"targetId", target},
                               {"correlationId", correlation_id}});
      return;
    }

    auto session = std::make_shared<Session>();
    session->info.connection = connection;
    session->info.target_id = target;
    session->info.session_id = new_uuid();
    session->info.init_session_request = text;

    // The answer echoes the request's data, as a signaling server does, with
    // the session id that it assigned.
    ordered data = ordered::object();
    // The request's data object is copied when present. Missing apiVersion, method and params get
    // defaults, while sessionId and type are always overwritten. For example, request data
    // {"method":"x"} comes back as method x, apiVersion 1.0, params {"type":"live"}, the new
    // sessionId, and type request.
    if (auto it = message.find("data"); it != message.end() && it->is_object()) data = ordered(*it);
    if (!data.contains("apiVersion")) data["apiVersion"] = "1.0";
    if (!data.contains("method")) data["method"] = "initSession";
    if (!data.contains("params")) data["params"] = ordered{{"type", "live"}};
    data["sessionId"] = session->info.session_id;
    data["type"] = "request";
    send(connection, ordered{{"type", "initSession"},
                             {"targetId", target},
                             {"correlationId", correlation_id},
                             {"accessToken", options.access_token},
                             {"stunServers", ordered::array({ordered{{"urls", ordered::array({options.stun_url})}}})},
                             {"turnServers", ordered::array({ordered{{"urls", ordered::array({options.turn_url})},
                                                                     {"username", options.turn_username},
                                                                     {"password", options.turn_password}}})},
                             {"data", data}});

    // Starting the camera and waiting for its offer takes a while: never on
    // the server's thread. The answer is queued first, so it goes out first.
    std::lock_guard lock(mutex);
    // While closing, the session is dropped without a worker, although its answer has already gone
    // out.
    if (closing) return;
    sessions.push_back(session);
    // The worker captures the shared_ptr, so the Session outlives the thread. this stays usable
    // because shut_down joins every worker before State goes away.
    session->worker = std::thread([this, session] { run_session(session); });
    changed.notify_all();
  }

  void handle_signaling(std::size_t connection, const json& message) {
    auto data_it = message.find("data");
    if (data_it == message.end() || !data_it->is_object()) return;
    const json& data = *data_it;
    const std::string type = text_field(data, "type");
    const std::string method = text_field(data, "method");
    const std::string session_id = text_field(data, "sessionId");
    // Session ids come from new_uuid, so only ids this relay handed out match.
    auto session = find(session_id);
    if (!session) {
      note("signaling message for unknown session " + session_id + ": " + type + " " + method);
      return;
    }
    // The camera pointer is read under the lock. It stays null until the worker has started the
    // camera; until then an answer or candidate is not forwarded but is still recorded.
    std::shared_ptr<SimulatedCamera> camera;
    {
      std::lock_guard lock(mutex);
      camera = session->camera;
    }
    const json params = data.value("params", json::object());
    if (type == "request" && method == "setSdpAnswer") {
      // A missing sdp becomes an empty string, which is still passed on.
      if (camera) camera->send_answer(text_field(params, "sdp"));
      {
        std::lock_guard lock(mutex);
        session->info.answer_received = true;
        changed.notify_all();
      }
      // The acknowledgement echoes the program's correlationId.
      send(connection, ordered{{"type", "signaling"},
                               {"correlationId", text_field(message, "correlationId")},
                               {"targetId", session->info.target_id},
                               {"data", ordered{{"apiVersion", "1.0"},
                                                {"type", "response"},
                                                {"method", "setSdpAnswer"},
                                                {"sessionId", session_id},
                                                {"data", ordered::object()}}}});
    } else if (type == "request" && method == "addIceCandidate") {
      const auto index = params.find("sdpMLineIndex");
      // A candidate is forwarded only with an unsigned integer sdpMLineIndex; the count grows
      // either way.
      if (camera && index != params.end() && index->is_number_unsigned())
        camera->send_candidate(text_field(params, "candidate"), index->get<std::uint32_t>());
      std::lock_guard lock(mutex);
      ++session->info.candidates_from_program;
      changed.notify_all();
    }
  }

  // Wraps data in a signaling envelope with a fresh correlation id, for messages the relay
  // originates.
  ordered signaling(const Session& session, ordered data) {
    return ordered{{"type", "signaling"},
                   {"correlationId", new_uuid()},
                   {"targetId", session.info.target_id},
                   {"data", std::move(data)}};
  }

  // If the camera cannot start, the session is still marked finished with camera_running false, so
  // the watcher joins the worker.
  void run_session(const std::shared_ptr<Session>& session) {
    std::shared_ptr<SimulatedCamera> camera;
    try {
      camera = SimulatedCamera::start(options.camera);
    } catch (const std::exception& e) {
      note(std::string("cannot start camera: ") + e.what());
    }
    if (camera) {
      {
        std::lock_guard lock(mutex);
        session->camera = camera;
        session->info.camera_pid = camera->pid();
        session->info.camera_running = true;
        changed.notify_all();
      }
      relay_camera(*session, *camera);
      // Reached however relaying ended: no offer, the stop flag, ICE failed or closed, or a camera
      // error.
      camera->stop();
    }
    std::lock_guard lock(mutex);
    session->info.camera_running = false;
    session->finished = true;
    changed.notify_all();
  }

  void relay_camera(Session& session, SimulatedCamera& camera) {
    std::optional<CameraMessage> offer;
    wait_until(
        [&] {
          // Polls in 200 ms slices so the stop flag is seen soon, giving up after 30 s without an
          // offer.
          offer = camera.wait_for(CameraMessage::Kind::Offer, 200ms);
          return offer || session.stop;
        },
        30s);
    if (!offer) {
      // A missing offer is logged only when the session was not being stopped.
      if (!session.stop) note("camera sent no offer for session " + session.info.session_id);
      return;
    }
    send(session.info.connection,
         signaling(session, ordered{{"apiVersion", "1.0"},
                                    {"type", "request"},
                                    {"method", "setSdpOffer"},
                                    {"sessionId", session.info.session_id},
                                    {"params", ordered{{"type", "offer"}, {"sdp", offer->text}}}}));
    {
      std::lock_guard lock(mutex);
      session.info.offer_sent = true;
      changed.notify_all();
    }

    while (!session.stop) {
      const auto asked = std::chrono::steady_clock::now();
      auto message = camera.next_message(200ms);
      if (!message) {
        // The camera's output ended: next_message no longer waits.
        if (std::chrono::steady_clock::now() - asked < 100ms) std::this_thread::sleep_for(200ms);
        continue;
      }
      switch (message->kind) {
        case CameraMessage::Kind::Candidate: {
          send(session.info.connection,
               signaling(session, ordered{{"apiVersion", "1.0"},
                                          {"type", "request"},
                                          {"method", "addIceCandidate"},
                                          {"sessionId", session.info.session_id},
                                          {"params", ordered{{"candidate", message->text},
                                                             {"sdpMLineIndex", message->sdp_m_line_index}}}}));
          std::lock_guard lock(mutex);
          ++session.info.candidates_from_camera;
          changed.notify_all();
          break;
        }
        case CameraMessage::Kind::IceConnectionState: {
          {
            std::lock_guard lock(mutex);
            session.info.camera_ice_states.push_back(message->text);
            changed.notify_all();
          }
          // failed or closed ends relaying and so stops the camera; other states are only
          // recorded.
          if (message->text == "failed" || message->text == "closed") return;
          break;
        }
        case CameraMessage::Kind::Error:
          note("camera of session " + session.info.session_id + " failed: " + message->text);
          return;
        // An offer after the first is ignored.
        case CameraMessage::Kind::Offer:
          break;
      }
    }
  }

  // Stops the cameras of WebSockets that ended and joins finished workers.
  void watch() {
    // Wakes on each notify or after 200 ms. The list is copied so wait_for_end runs without the
    // mutex, and workers are joined outside it because a finishing worker takes the mutex itself.
    std::unique_lock lock(mutex);
    while (!closing) {
      changed.wait_for(lock, 200ms);
      std::vector<std::shared_ptr<Session>> current = sessions;
      lock.unlock();
      for (auto& s : current) {
        // With 0 ms, wait_for_end only checks whether the program's WebSocket has ended. The flag
        // makes that session's worker return.
        if (!s->stop && server->wait_for_end(s->info.connection, 0ms)) s->stop = true;
      }
      std::vector<std::thread> done;
      lock.lock();
      for (auto& s : sessions)
        if (s->finished && s->worker.joinable()) done.push_back(std::move(s->worker));
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
    }
  }

  // Order matters. closing stops new sessions and ends the watcher, which is joined before workers
  // are taken, so no worker is joined twice. Then every stop flag is set and the remaining workers
  // are joined.
  void shut_down() {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mutex);
      closing = true;
      all = sessions;
      changed.notify_all();
    }
    if (watcher.joinable()) watcher.join();
    for (auto& s : all) s->stop = true;
    for (auto& s : all) {
      std::thread worker;
      {
        std::lock_guard lock(mutex);
        worker = std::move(s->worker);
      }
      if (worker.joinable()) worker.join();
    }
    // Joins the server's thread: no frame hook runs after this.
    server.reset();
  }
};

SignalingRelay::SignalingRelay(const IssuedCertificate& certificate, RelayOptions options)
    : state_(std::make_shared<State>()) {
  // Missing secrets get random values, for example "token-" plus 32 hex digits; options() hands
  // them back.
  if (options.access_token.empty()) options.access_token = "token-" + random_hex(32);
  if (options.turn_username.empty()) options.turn_username = "turn-user-" + random_hex(16);
  // ":" and "/" must be form-encoded when the program writes them into a URL.
  if (options.turn_password.empty()) options.turn_password = "turn:pass/" + random_hex(16);
  state_->options = std::move(options);
  state_->server = std::make_unique<TestSignalingServer>(certificate);
  // Authorization is required only when both are set; either one alone leaves the server open.
  if (state_->options.username && state_->options.password)
    state_->server->require_authorization(
        TestSignalingServer::basic_authorization(*state_->options.username, *state_->options.password));
  // Both threads use the raw State pointer. The destructor's shut_down joins the watcher and
  // destroys the server before state_ is released.
  state_->server->on_frame([s = state_.get()](const ReceivedFrame& frame) { s->on_frame(frame); });
  state_->watcher = std::thread([s = state_.get()] { s->watch(); });
}

SignalingRelay::~SignalingRelay() { state_->shut_down(); }

std::uint16_t SignalingRelay::port() const { return state_->server->port(); }

std::string SignalingRelay::address() const { return state_->server->address(); }

const RelayOptions& SignalingRelay::options() const { return state_->options; }

TestSignalingServer& SignalingRelay::server() { return *state_->server; }

const TestSignalingServer& SignalingRelay::server() const { return *state_->server; }

// Copies are made under the lock, so every entry reflects the same moment.
std::vector<RelayedSession> SignalingRelay::sessions() const {
  std::lock_guard lock(state_->mutex);
  std::vector<RelayedSession> out;
  for (const auto& s : state_->sessions) out.push_back(s->info);
  return out;
}

std::size_t SignalingRelay::refused_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

std::size_t SignalingRelay::running_cameras() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->sessions.begin(), state_->sessions.end(),
                                                [](const auto& s) { return s->info.camera_running; }));
}

bool SignalingRelay::wait_for_sessions(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate runs under the mutex and is checked again on each notify. The result is false
  // when the timeout passes first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->sessions.size() >= n; });
}

bool SignalingRelay::wait_for_answers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->sessions.begin(), state_->sessions.end(),
                                                  [](const auto& s) { return s->info.answer_received; })) >= n;
  });
}

bool SignalingRelay::wait_for_no_running_cameras(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True at once when no session exists yet.
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::none_of(state_->sessions.begin(), state_->sessions.end(),
                        [](const auto& s) { return s->info.camera_running; });
  });
}

}  // namespace kvo_testing
