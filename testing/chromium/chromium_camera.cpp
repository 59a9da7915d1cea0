/*
 * Drives a headless Chromium over its DevTools pipe as a camera peer. launch starts the browser
 * with socket pairs on descriptors 3 and 4 and a reader thread that splits NUL-terminated JSON
 * messages: replies carrying an integer id go to a map that command waits on, and kvoSend binding
 * calls become CameraMessages. launch then attaches to the page, loads a file page and runs a
 * script whose peer connection sends the offer, candidates and ICE states through kvoSend. Answers
 * and candidates go back by evaluating functions that script defined; stop closes the browser,
 * joins the reader and removes the temporary directory.
 */
#include "kvo_testing/chromium_camera.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvo_testing {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// KVO_CHROMIUM or "chromium", found on PATH when it names no directory.
std::string chromium_executable() {
  // An empty KVO_CHROMIUM counts as unset.
  const char* given = std::getenv("KVO_CHROMIUM");
  const std::string name = given && *given ? given : "chromium";
  // A name with a slash is a path and is used as given.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // Walks PATH one entry at a time, where an empty entry means the current directory:
  // "/usr/bin::/bin" tries /usr/bin, then ".", then /bin, and the first executable match wins.
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;  // the start fails with status 127, and the DevTools steps say so
}

// The page's camera. Candidates that come before the answer wait for it:
// the browser refuses them without a remote description.
constexpr const char* camera_script = R"JS(
(async () => {
  const send = message => kvoSend(JSON.stringify(message));
  try {
    const pc = new RTCPeerConnection({bundlePolicy: 'max-bundle'});
    window.kvoPc = pc;
    window.kvoPending = [];
    window.kvoAddCandidate = candidate => {
      if (!pc.remoteDescription) window.kvoPending.push(candidate);
      else pc.addIceCandidate(candidate).catch(() => {});
    };
    window.kvoSetAnswer = sdp => pc.setRemoteDescription({type: 'answer', sdp}).then(
        () => { for (const c of window.kvoPending.splice(0)) pc.addIceCandidate(c).catch(() => {}); },
        e => send({error: 'setRemoteDescription: ' + e.message}));
    pc.onicecandidate = e => {
      if (e.candidate && e.candidate.candidate)
        send({candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex});
    };
    pc.oniceconnectionstatechange = () => send({iceConnectionState: pc.iceConnectionState});
    const stream = await navigator.mediaDevices.getUserMedia({video: true, audio: true});
    for (const track of stream.getTracks()) pc.addTransceiver(track, {direction: 'sendonly', streams: [stream]});
    const video = pc.getTransceivers().find(t => t.sender.track && t.sender.track.kind === 'video');
    const codecs = RTCRtpSender.getCapabilities('video').codecs;
    video.setCodecPreferences(codecs.filter(c => c.mimeType === 'video/H264')
                                  .concat(codecs.filter(c => c.mimeType !== 'video/H264')));
    await pc.setLocalDescription(await pc.createOffer());
    send({offer: pc.localDescription.sdp});
  } catch (e) {
    send({error: String(e)});
  }
})();
)JS";

// Numbers the cameras of this process, so with the pid each gets a directory of its own.
std::atomic<int> instances{0};

}  // namespace

// If launch throws, the unique_ptr still owns the camera, so its destructor's stop() reaps the
// browser and joins the reader before the exception leaves; stop returns at once when the sockets
// were never set up.
std::unique_ptr<ChromiumCamera> ChromiumCamera::start() {
  std::unique_ptr<ChromiumCamera> camera(new ChromiumCamera);
  camera->launch();
  return camera;
}

ChromiumCamera::~ChromiumCamera() { stop(); }

void ChromiumCamera::launch() {
  dir_ = std::filesystem::temp_directory_path() /
         ("kvo-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(instances.fetch_add(1)));
  // Clears whatever an earlier process with the same pid left behind.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "profile");
  // A file page is a secure context: getUserMedia needs one.
  std::ofstream(dir_ / "camera.html") << "<!doctype html><title>kvo camera</title>\n";
  const auto log_path = dir_ / "chromium.log";

  ChildOptions options;
  options.argv = {chromium_executable(),
                  "--headless",
                  "--no-sandbox",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--use-fake-device-for-media-stream",
                  "--use-fake-ui-for-media-stream",
                  "--user-data-dir=" + (dir_ / "profile").string(),
                  "--remote-debugging-pipe",
                  "about:blank"};
  // Browser output goes to chromium.log, which fail() appends to its exception text.
  options.in = Redirect::null();
  options.out = Redirect::append_to(log_path);
  options.err = Redirect::append_to(log_path);
  // Its helpers stay in its group and end with it.
  options.own_group = true;

  // Sockets rather than pipes: writes use MSG_NOSIGNAL, so a dead browser
  // never raises SIGPIPE in the test.
  int commands[2], events[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) throw std::runtime_error("socketpair failed");
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events) != 0) {
    // The first pair is closed when the second cannot be made.
    close(commands[0]);
    close(commands[1]);
    throw std::runtime_error("socketpair failed");
  }
  // The browser reads commands on 3 and writes on 4.
  options.pass = {{commands[1], 3}, {events[1], 4}};
  try {
    browser_ = ChildProcess::start(options);
  } catch (...) {
    // All four ends are closed when the start fails.
    for (int fd : {commands[0], commands[1], events[0], events[1]}) close(fd);
    throw;
  }
  // The parent drops the child's ends, so once the browser exits read_loop sees end of input.
  close(commands[1]);
  close(events[1]);
  to_browser_ = commands[0];
  from_browser_ = events[0];
  // The reader must run before the first command, since command's replies are filed only by
  // read_loop.
  reader_ = std::thread([this] { read_loop(); });

  auto fail = [&](const std::string& what) {
    std::ifstream log(log_path);
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("chromium: " + what + "\n" + text.str());
  };

  // Each DevTools step may take long on a loaded machine.
  constexpr auto step = 30s;
  std::string target_id;
  // Generous: a loaded machine takes many seconds to bring the browser up.
  const auto page_deadline = std::chrono::steady_clock::now() + 60s;
  // Asks at browser level (there is no page session yet) every 100 ms until a page target shows;
  // an unparsable reply counts as no targets, and with several pages the last listed wins.
  while (target_id.empty() && std::chrono::steady_clock::now() < page_deadline) {
    auto targets = command("Target.getTargets", "{}", step, true);
    if (!targets) fail("no answer on the DevTools pipe");
    // Held in a variable: a range over a part of a temporary would dangle.
    const auto reply = Json::parse(*targets, nullptr, false);
    const auto infos =
        reply.is_object() ? reply.value("result", Json::object()).value("targetInfos", Json::array()) : Json::array();
    for (const auto& info : infos)
      if (info.is_object() && info.value("type", "") == "page") target_id = info.value("targetId", "");
    if (target_id.empty()) std::this_thread::sleep_for(100ms);
  }
  if (target_id.empty()) fail("no page");
  // A flattened session sends page messages over the same pipe, tagged with the sessionId that
  // command adds when `browser` is false.
  auto attached = command("Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}.dump(), step, true);
  if (!attached) fail("cannot attach to the page");
  page_session_ = Json::parse(*attached)["result"].value("sessionId", "");
  if (page_session_.empty()) fail("no page session: " + *attached);

  // Runs in order and stops at the first failure; the kvoSend binding is added before the page
  // loads and the script that calls it runs.
  if (!command("Runtime.enable", "{}", step) || !command("Runtime.addBinding", R"({"name":"kvoSend"})", step) ||
      !command("Page.enable", "{}", step) ||
      !command("Page.navigate", Json{{"url", "file://" + (dir_ / "camera.html").string()}}.dump(), step))
    fail("cannot open the page");
  bool loaded = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !loaded && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms))
    loaded = evaluate("location.protocol + document.readyState", 5s) == std::string(R"("file:complete")");
  if (!loaded) fail("the page did not load");
  // Success means only that the script started; its offer or error later comes in as a message.
  if (!evaluate(camera_script, step)) fail("the camera script did not start");
}

void ChromiumCamera::read_loop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    pollfd p{from_browser_, POLLIN, 0};
    // The 100 ms poll lets the loop notice stopped_ even when the browser is silent.
    int ready = poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
    }
    if (ready <= 0) continue;
    ssize_t n = read(from_browser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends the loop.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // A message cut between two reads stays in `pending` until its NUL arrives.
    while ((end = pending.find('\0')) != std::string::npos) {
      on_message(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // Waking every waiter makes next_message, wait_for and command return at once instead of running
  // out their timeouts.
  messages_.end();
  std::lock_guard lock(mutex_);
  ended_ = true;
  arrived_.notify_all();
}

void ChromiumCamera::on_message(const std::string& text) {
  auto json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return;
  // Messages with an integer id are replies to command, stored under that id; events carry none.
  if (auto id = json.find("id"); id != json.end() && id->is_number_integer()) {
    std::lock_guard lock(mutex_);
    replies_[id->get<std::int64_t>()] = text;
    arrived_.notify_all();
    return;
  }
  if (json.value("method", "") != "Runtime.bindingCalled") return;
  const auto& params = json["params"];
  if (!params.is_object() || params.value("name", "") != "kvoSend") return;
  // Payloads parse_camera_message rejects are dropped.
  if (auto message = parse_camera_message(params.value("payload", ""))) messages_.push(std::move(*message));
}

std::optional<std::string> ChromiumCamera::command(const std::string& method, const std::string& params_json,
                                                   std::chrono::milliseconds timeout, bool browser) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    // Ids come from one counter under the mutex, so concurrent commands never share one.
    id = ++next_id_;
  }
  // params_json must be valid JSON: Json::parse without the non-throwing arguments throws
  // otherwise.
  Json message{{"id", id}, {"method", method}, {"params", Json::parse(params_json)}};
  if (!browser) message["sessionId"] = page_session_;
  std::string text = message.dump() + '\0';
  {
    std::lock_guard lock(write_mutex_);
    // After stop the socket is -1 and every command fails.
    if (to_browser_ < 0) return std::nullopt;
    for (std::size_t sent = 0; sent < text.size();) {
      // A loop, since send may write only part of the text; MSG_NOSIGNAL turns a closed peer into
      // an error return.
      ssize_t n = send(to_browser_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
  }
  std::unique_lock lock(mutex_);
  // Returns on the reply or on the reader's end; a reply with an "error" member also counts as
  // failure, and it is taken out of the map either way.
  arrived_.wait_for(lock, timeout, [&] { return replies_.contains(id) || ended_; });
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  std::string reply = std::move(it->second);
  replies_.erase(it);
  if (Json::parse(reply, nullptr, false).contains("error")) return std::nullopt;
  return reply;
}

std::optional<std::string> ChromiumCamera::evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
  auto reply = command("Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}}.dump(), timeout);
  if (!reply) return std::nullopt;
  auto json = Json::parse(*reply, nullptr, false);
  const auto& result = json["result"];
  // A thrown exception shows up as exceptionDetails and yields std::nullopt.
  if (!result.is_object() || result.contains("exceptionDetails")) return std::nullopt;
  const auto& value = result["result"];
  // The value comes back as JSON text: "1+1" gives "2", a string comes back quoted, and a result
  // with no value, such as undefined, gives "null".
  return value.contains("value") ? value["value"].dump() : std::string("null");
}

std::optional<CameraMessage> ChromiumCamera::next_message(std::chrono::milliseconds timeout) {
  return messages_.next(timeout);
}

std::optional<CameraMessage> ChromiumCamera::wait_for(CameraMessage::Kind kind, std::chrono::milliseconds timeout) {
  return messages_.wait_for(kind, timeout);
}

bool ChromiumCamera::send_answer(const std::string& sdp) {
  // The SDP is embedded as a JSON string literal, valid in JavaScript; ", true" makes the result
  // true, so success means the call ran, and a rejected answer arrives later as an error message.
  return evaluate("kvoSetAnswer(" + Json(sdp).dump() + "), true", 10s).has_value();
}

bool ChromiumCamera::send_candidate(const std::string& candidate, std::uint32_t sdp_m_line_index) {
  Json init{{"candidate", candidate}, {"sdpMLineIndex", sdp_m_line_index}};
  // kvoAddCandidate holds the candidate until the answer has been set.
  return evaluate("kvoAddCandidate(" + init.dump() + "), true", 10s).has_value();
}

void ChromiumCamera::stop() {
  if (from_browser_ < 0) return;  // never launched, or stopped already
  // Asks at browser level for a clean close, giving it 2 s to reply and then up to 10 s to exit.
  if (!page_session_.empty() || to_browser_ >= 0) (void)command("Browser.close", "{}", 2s, true);
  browser_.wait_for(10s);
  // The browser's helpers are in its group; none may outlive the test.
  browser_.kill();
  {
    std::lock_guard lock(mutex_);
    // stopped_ ends read_loop within one 100 ms poll, and ended_ releases any command still
    // waiting for a reply.
    stopped_ = true;
    ended_ = true;
    arrived_.notify_all();
  }
  messages_.end();
  // The reader is joined before the sockets close, so it never polls a closed descriptor.
  if (reader_.joinable()) reader_.join();
  {
    // Taken under write_mutex_ so a concurrent command sees either the open socket or -1.
    std::lock_guard lock(write_mutex_);
    close(to_browser_);
    to_browser_ = -1;
  }
  close(from_browser_);
  from_browser_ = -1;
  std::error_code ignored;
  // Setting KVO_CHROMIUM_KEEP leaves the profile and chromium.log in place for inspection.
  if (!std::getenv("KVO_CHROMIUM_KEEP")) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kvo_testing
