/*
 * Builds a complete running system for end-to-end tests, on loopback inside the test network
 * namespace. The constructor makes a temporary directory and calls start(), which creates the
 * broker, certificate authorities, credentials, the relay, the password key file and a
 * configuration, then launches the program, waits for its "Serving on" log line and republishes
 * the server list until the program opens a WebSocket to the relay. stop() ends the program first
 * and then releases the bus client, relay, broker and directory. curl() runs /usr/bin/curl as a
 * child, writing into numbered files that it then parses. log_text() concatenates the program's
 * logs, and log_tail(), wait_for_log() and the start-up errors all read it.
 */
#include "kvo_testing/e2e_rig.hpp"
#include "kvo_testing/wait_until.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kvo_testing {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, which curl() relies on when curl wrote
// nothing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Throws rather than return the zero-filled vector when OpenSSL cannot produce random bytes.
std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

// Two lower-case digits per byte: 12 bytes give the 24-character password core, the 32-byte key 64
// characters.
std::string hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a NUL; for 5 bytes that is
// 8 + 1, and the resize to its returned length drops the NUL.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64(const std::string& text) {
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Keeps the unreserved characters letters, digits, - . _ ~ and escapes every other byte as
// upper-case %XX, so "camera 1" becomes "camera%201".
std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// `argv` in the rig's directory, standard input from /dev/null, standard
// output and error appended to files.
ChildOptions child_options(std::vector<std::string> argv, const std::filesystem::path& cwd,
                           const std::filesystem::path& output, const std::filesystem::path& error_output) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.working_directory = cwd;
  options.in = Redirect::null();
  options.out = Redirect::append_to(output);
  options.err = Redirect::append_to(error_output);
  return options;
}

// Counts matches that do not overlap: the search resumes after each match, so "aa" occurs twice in
// "aaaa".
std::size_t count_occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

// Only the exact set {lo, kvo0} qualifies: an extra device such as eth0, or a failing
// if_nameindex(), gives false.
bool inside_test_namespace() {
  // Asks the kernel (netlink), not /sys, which shows the namespace it was mounted in.
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> list(if_nameindex(), if_freenameindex);
  if (!list) return false;
  std::set<std::string> devices;
  // The array ends with an entry whose index is 0.
  for (auto* i = list.get(); i->if_index != 0; ++i) devices.insert(i->if_name);
  return devices == std::set<std::string>{"lo", "kvo0"};
}

std::string encrypt_password(const std::string& plain, const std::vector<unsigned char>& key) {
  if (key.size() != 32) throw std::invalid_argument("AES-256 needs a 32-byte key");
  const auto iv = random_bytes(16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<unsigned char> out(iv);
  // Room for the IV, the plaintext and one full padding block, since PKCS#7 adds 1 to 16 bytes;
  // for 20 bytes of plain text that is 52, and the 32 bytes of ciphertext shrink it to 48 below.
  out.resize(16 + plain.size() + 16);
  int written = 0, final_written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + 16, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + written, &final_written) != 1)
    throw std::runtime_error("AES-256-CBC encryption failed");
  out.resize(16 + static_cast<std::size_t>(written + final_written));
  return base64(out.data(), out.size());
}

std::string CurlResult::body() const { return read_file(body_file); }

std::string CurlResult::describe() const {
  return fmt::format("curl exit {}, HTTP {} (version '{}'), stderr: {}", exit_code, http_code, http_version,
                     error_text);
}

// A constructor that throws runs no destructor, so a failed start() is followed by an explicit
// stop(), which ends whatever was already running before the exception is rethrown.
EndToEndRig::EndToEndRig(EndToEndOptions options) : options_(std::move(options)) {
  if (!inside_test_namespace())
    throw std::runtime_error("the end-to-end rig runs only inside scripts/in-netns (devices lo and kvo0 only)");
  temp_dir_.emplace("kvo-e2e");
  dir_ = temp_dir_->path();
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

EndToEndRig::~EndToEndRig() { stop(); }

void EndToEndRig::start() {
  log_dir_ = dir_ / "logs";
  program_output_ = dir_ / "program.out";
  std::filesystem::create_directories(log_dir_);

  nats_ = std::make_unique<NatsServer>();
  // This certificate comes from the broker's own authority, which is why that authority also goes
  // into the bundle below.
  bus_certificate_ = nats_->issue_client_certificate("kvo-corvane-bus");

  pki_.emplace(dir_ / "pki", "kvo e2e CA");
  https_certificate_ = pki_->issue("https-server", {"localhost"}, {"127.0.0.1"});
  client_certificate_ = pki_->issue("curl-client", {"localhost"}, {});
  const auto relay_certificate = pki_->issue("relay", {"localhost"}, {"127.0.0.1"});
  // The program checks the broker and the relay against the default store,
  // which SSL_CERT_FILE replaces: both authorities in one bundle.
  ca_bundle_ = dir_ / "trusted-cas.pem";
  // Both PEM files are written one after the other into a single bundle.
  std::ofstream(ca_bundle_) << read_file(pki_->ca_cert()) << read_file(nats_->pki().ca_cert());

  username_ = "kvo-e2e-user";
  password_core_ = hex(random_bytes(12));
  // The hex core survives URL or JSON escaping unchanged, which is why secrets() also lists it on
  // its own.
  password_ = "s3cret pw:" + password_core_;

  RelayOptions relay_options;
  relay_options.targets = options_.targets;
  relay_options.camera = options_.camera;
  relay_options.username = username_;
  relay_options.password = password_;
  relay_ = std::make_unique<SignalingRelay>(relay_certificate, relay_options);

  key_ = random_bytes(32);
  const auto key_file = dir_ / "signaling-password.key";
  // The key is stored as 64 hex characters plus a newline, readable and writable by the owner
  // only.
  std::ofstream(key_file) << hex(key_) << "\n";
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  https_port_ = free_loopback_port();
  // fmt writes audio_enabled as true or false.
  std::ofstream(dir_ / "app_config.yaml")
      << fmt::format("server_port: {}\nlog:\n  level: trace\naudio_enabled: {}\n", https_port_, options_.audio_enabled);

  bus_ = std::make_unique<NatsTestClient>(*nats_, "e2e-rig");
  // Subscribed before the launch so that no event the program publishes while starting is missed.
  bus_->subscribe("internal.ostrel-streaming.events");

  // Order matters: the program must be serving before the relay connection is awaited.
  launch_program();
  wait_for_program();
  wait_for_relay_connection();
}

void EndToEndRig::launch_program() {
  const std::map<std::string, std::string> settings{
      {"KVO_SERVER_CERTIFICATE_PATH", https_certificate_.cert.string()},
      {"KVO_SERVER_PRIVATE_KEY_PATH", https_certificate_.key.string()},
      {"KVO_CERTIFICATE_AUTHORITY_PATH", pki_->ca_cert().string()},
      {"KVO_NATS_BROKER_PORT", std::to_string(nats_->port())},
      {"KVO_CLIENT_CERTIFICATE_PATH", bus_certificate_.cert.string()},
      {"KVO_CLIENT_PRIVATE_KEY_PATH", bus_certificate_.key.string()},
      {"KVO_SIGNALING_PASSWORD_KEY_FILE", (dir_ / "signaling-password.key").string()},
      {"KVO_LOG", options_.log_filter},
      {"SSL_CERT_FILE", ca_bundle_.string()},
      {"NO_COLOR", "1"},
  };
  std::vector<std::string> extra;
  for (const auto& [name, value] : settings) extra.push_back(name + "=" + value);
  // Standard output and standard error both append to program.out, which log_text() reads as well.
  auto options = child_options({options_.program.string(), "--config-file", (dir_ / "app_config.yaml").string(),
                                "--base-log-file", (log_dir_ / "kvo-corvane.log").string()},
                               dir_, program_output_, program_output_);
  // Nothing of the caller's own settings may change what the program does.
  options.environment = inherited_environment(
      [&](std::string_view name) {
        // Matches every inherited KVO_* or GST_DEBUG* variable and every name the rig sets itself;
        // the rig's own values come in through `extra`.
        return name.starts_with("KVO_") || name.starts_with("GST_DEBUG") || settings.count(std::string(name));
      },
      extra);
  program_ = ChildProcess::start(options);
}

bool EndToEndRig::program_running() { return program_.running(); }

std::optional<ExitStatus> EndToEndRig::wait_for_program_exit(std::chrono::milliseconds timeout) {
  return program_.wait_for(timeout);
}

void EndToEndRig::wait_for_program() {
  const std::string serving = fmt::format("Serving on https://127.0.0.1:{}/", https_port_);
  // Stops early when the program exits; the checks below test for exit first, so a crash is not
  // reported as a time-out.
  const bool up = wait_until([&] { return !program_running() || log_text().find(serving) != std::string::npos; }, 30s);
  if (!program_running()) throw std::runtime_error("kvo-corvane ended before serving; its output:\n" + log_tail());
  if (!up) throw std::runtime_error("kvo-corvane did not log '" + serving + "' in 30 s:\n" + log_tail());
}

void EndToEndRig::publish_server_list() {
  // ordered_json keeps the keys in this order in the dump; the password is encrypted with key_,
  // which the program reads from the key file.
  nlohmann::ordered_json entry{{"id", options_.server_id},
                               {"address", "127.0.0.1"},
                               {"port", relay_->port()},
                               {"username", username_},
                               {"password", encrypt_password(password_, key_)},
                               {"serverCertificateValidation", "On"}};
  const nlohmann::ordered_json body{{"signalingServers", nlohmann::ordered_json::array({entry})}};
  std::string correlation_id = boost::uuids::to_string(boost::uuids::random_generator()());
  // Without its dashes the UUID is 32 hex characters.
  std::erase(correlation_id, '-');
  bus_->publish("internal.ostrel-streaming",
                {{"correlationId", correlation_id},
                 {"messageVersion", "1.0.0"},
                 {"applicationInstanceId", "kvo_e2e:server-list"},
                 {"headerVersion", "2.0.0"},
                 {"messageId", "ostrelStreamingUseSignalingServersCommand"}},
                body.dump());
}

void EndToEndRig::wait_for_relay_connection() {
  // Both bus tasks subscribe to this subject; a list published before the
  // list task's subscription would be lost, so it is published until the
  // program connects (an unchanged list changes nothing in the program).
  wait_until([&] { return nats_->subscription_count("internal.ostrel-streaming").value_or(0) >= 2; }, 20s);
  const bool connected = wait_until(
      [&] {
        // Each round checks that the program is alive, publishes again and waits up to 4 s for a
        // connection, so 40 s allow about ten rounds.
        if (!program_running()) throw std::runtime_error("kvo-corvane ended; its output:\n" + log_tail());
        publish_server_list();
        return relay_->server().wait_for_connections(1, 4s);
      },
      40s);
  if (connected) return;
  std::string upgrades;
  for (const auto& u : relay_->server().upgrade_requests())
    upgrades +=
        fmt::format(" [{} accepted={} authorization {}]", u.target, u.accepted, u.authorization ? "present" : "absent");
  throw std::runtime_error("kvo-corvane did not open a WebSocket to the relay; upgrade requests:" +
                           (upgrades.empty() ? std::string(" none") : upgrades) + "\n" + log_tail());
}

void EndToEndRig::stop() {
  // stopped_ makes a second call, for example from the destructor after an explicit stop(), do
  // nothing.
  if (stopped_) return;
  stopped_ = true;
  // The program ends first, so it does not see its broker or relay disappear while still running.
  program_.stop(5s);
  bus_.reset();
  relay_.reset();
  nats_.reset();
  // KVO_E2E_KEEP counts when it is set to any value, even an empty one.
  if (temp_dir_ && (options_.keep_dir || std::getenv("KVO_E2E_KEEP") != nullptr)) temp_dir_->keep();
  temp_dir_.reset();
}

IssuedCertificate EndToEndRig::foreign_client_certificate() {
  // The foreign authority is created once, on first use; each call issues a new certificate from
  // it.
  if (!foreign_pki_) foreign_pki_.emplace(dir_ / "foreign-pki", "kvo foreign CA");
  return foreign_pki_->issue("foreign-client", {"localhost"}, {});
}

std::string EndToEndRig::stream_target(const std::string& target) const {
  // For server "relay-1" and target "camera-1" this gives "/mkv?server=relay-1&target=camera-1".
  return "/mkv?server=" + url_encode(options_.server_id) + "&target=" + url_encode(target);
}

CurlResult EndToEndRig::curl(const CurlRequest& request) {
  // The atomic counter gives each call its own curl-N.* files, so calls running side by side never
  // share a file.
  const int n = ++curl_count_;
  CurlResult result;
  result.body_file = request.output.empty() ? dir_ / fmt::format("curl-{}.body", n) : request.output;
  const auto headers = dir_ / fmt::format("curl-{}.headers", n);
  const auto written = dir_ / fmt::format("curl-{}.out", n);
  const auto errors = dir_ / fmt::format("curl-{}.err", n);
  std::error_code ec;
  // Removing the old body means a failed request cannot leave a stale one behind; a missing file
  // is not an error.
  std::filesystem::remove(result.body_file, ec);

  // -q skips curlrc, -sS hides progress but keeps errors, --noproxy * ignores proxy variables, and
  // -w prints for example "200 2" to the .out file.
  std::vector<std::string> argv{"/usr/bin/curl",
                                "-q",
                                "-sS",
                                "--noproxy",
                                "*",
                                "--cacert",
                                pki_->ca_cert().string(),
                                "-o",
                                result.body_file.string(),
                                "-D",
                                headers.string(),
                                "-w",
                                "%{http_code} %{http_version}"};
  if (request.use_client_certificate) {
    const auto& certificate = request.certificate ? *request.certificate : client_certificate_;
    argv.insert(argv.end(), {"--cert", certificate.cert.string(), "--key", certificate.key.string()});
  }
  if (request.max_time) argv.insert(argv.end(), {"--max-time", std::to_string(request.max_time->count())});
  argv.insert(argv.end(), request.extra_args.begin(), request.extra_args.end());
  argv.push_back(fmt::format("https://127.0.0.1:{}{}", https_port_, request.target));

  // The child gets 20 s beyond curl's own limit (10 s gives 30 s); without a limit it gets 30 s,
  // and a time-out shows as exit_code -1.
  const auto bound = request.max_time ? std::chrono::milliseconds(*request.max_time) + 20s : 30s;
  const auto run = ChildProcess::run(child_options(std::move(argv), dir_, written, errors), bound);
  result.exit_code = run.timed_out ? -1 : run.status.code();
  result.error_text = read_file(errors);

  std::istringstream out(read_file(written));
  // When no response came, curl prints 000, which leaves http_code at 0.
  out >> result.http_code >> result.http_version;

  // -D writes every response's head; the last one is the answer.
  std::istringstream head(read_file(headers));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each status line starts a new head, for example after "HTTP/1.1 100 Continue", so only the
    // last response's headers remain; a repeated name keeps its last value.
    if (line.starts_with("HTTP/")) {
      result.headers.clear();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    // Only leading spaces are removed.
    value.erase(0, value.find_first_not_of(' '));
    result.headers[name] = value;
  }
  return result;
}

std::string EndToEndRig::log_text() const {
  std::string text;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // A missing log directory sets ec and yields no files, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Sorted by path, so log files appear in name order, followed by program.out.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) text += read_file(f);
  text += read_file(program_output_);
  return text;
}

std::string EndToEndRig::log_tail(std::size_t lines) const {
  const std::string text = log_text();
  std::size_t at = text.size();
  for (std::size_t i = 0; i <= lines && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

bool EndToEndRig::wait_for_log(const std::string& needle, std::size_t count, std::chrono::milliseconds timeout) const {
  // Each poll rereads every log file from the start.
  return wait_until([&] { return count_occurrences(log_text(), needle) >= count; }, timeout);
}

std::vector<std::string> EndToEndRig::secrets() const {
  // stop() resets relay_, whose options the secrets come from.
  if (!relay_) throw std::logic_error("secrets() after stop()");
  const auto& relay = relay_->options();
  // The part after the last '/'; with no '/' rfind gives npos, +1 wraps to 0 and the whole
  // password is kept.
  const std::string turn_core = relay.turn_password.substr(relay.turn_password.rfind('/') + 1);
  // The base64 of "user:password" is the value of a Basic Authorization header.
  return {password_,           password_core_,     base64(username_ + ":" + password_),
          hex(key_),           relay.access_token, relay.turn_username,
          relay.turn_password, turn_core};
}

}  // namespace kvo_testing
