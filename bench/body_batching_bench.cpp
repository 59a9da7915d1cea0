// What batching queued body chunks into one TLS write buys: a streaming
// body of many small chunks (muxer-sized buffers) served over loopback
// HTTPS, once with batching and once with one write per chunk.
//
//   body_batching_bench [chunks] [chunk_size] [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "corvane/runtime/channel.hpp"
#include "corvane/streaming/http_response.hpp"
#include "kvo_corvane/http/https_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

// `batch` false: the body never offers what is already queued, so that the
// server writes each chunk on its own.
class QueuedBody : public corvane::ResponseBody {
 public:
  QueuedBody(corvane::Receiver<corvane::BodyGroup> rx, bool batch) : rx_(std::move(rx)), batch_(batch) {}
  net::awaitable<std::optional<corvane::BodyGroup>> next() override { co_return co_await rx_.receive(); }
  std::optional<corvane::BodyGroup> try_next() override {
    return batch_ ? rx_.try_receive() : std::optional<corvane::BodyGroup>();
  }

 private:
  corvane::Receiver<corvane::BodyGroup> rx_;
  bool batch_;
};

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A CA and one certificate it issues, used by both ends.
void make_certificates(const fs::path& dir) {
  const auto p = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p("ca.key") + " -out " +
      p("ca.pem") +
      " -days 1 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE -addext "
      "keyUsage=critical,keyCertSign");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p("leaf.key") + " -out " +
      p("leaf.csr") + " -subj /CN=localhost");
  std::ofstream(dir / "leaf.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n"
                                     "subjectAltName=IP:127.0.0.1\n";
  run("openssl x509 -req -in " + p("leaf.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
      " -CAcreateserial -out " + p("leaf.pem") + " -days 1 -extfile " + p("leaf.ext"));
}

// Seconds from the request to the last body byte.
double fetch(const fs::path& dir, unsigned short port, std::size_t expected_body) {
  net::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file((dir / "ca.pem").string());
  ctx.use_certificate_chain_file((dir / "leaf.pem").string());
  ctx.use_private_key_file((dir / "leaf.key").string(), ssl::context::pem);
  ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<net::ip::tcp::socket> stream(io, ctx);
  stream.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  stream.handshake(ssl::stream_base::client);
  const auto began = std::chrono::steady_clock::now();
  net::write(stream, net::buffer(std::string("GET /mkv HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")));
  std::vector<char> buffer(64 * 1024);
  std::size_t received = 0;
  std::string tail;
  for (;;) {
    boost::system::error_code ec;
    const auto n = stream.read_some(net::buffer(buffer), ec);
    received += n;
    tail.append(buffer.data(), n);
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "0\r\n\r\n" || ec) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (received < expected_body) {
    std::fprintf(stderr, "short body: %zu of %zu bytes\n", received, expected_body);
    std::exit(1);
  }
  return seconds;
}

double measure(const fs::path& dir, bool batch, std::size_t chunks, std::size_t chunk_size) {
  auto tls = kvo_corvane::get_tls_config();
  if (!tls) {
    std::fprintf(stderr, "TLS configuration: %s\n", tls.error().message().c_str());
    std::exit(1);
  }
  kvo_corvane::Router router;
  router.get("/mkv", [&](const kvo_corvane::HttpRequest&) -> net::awaitable<corvane::HttpResponse> {
    auto [tx, rx] = corvane::make_channel<corvane::BodyGroup>();
    // Every chunk is queued before the response goes out, as when the muxer
    // runs ahead of a writer that pays for each small write.
    for (std::size_t i = 0; i < chunks; ++i)
      tx.send(corvane::BodyGroup(corvane::BodyChunk(chunk_size, static_cast<std::uint8_t>(i))));
    corvane::HttpResponse response;
    response.headers = {{"Content-Type", "video/x-matroska"}};
    response.body = std::unique_ptr<corvane::ResponseBody>(new QueuedBody(std::move(rx), batch));
    co_return response;
  });
  net::io_context io;
  auto work = net::make_work_guard(io);
  kvo_corvane::HttpsServer server(net::ip::tcp::acceptor(io, {net::ip::make_address("127.0.0.1"), 0}), *tls,
                                  std::move(router));
  net::cancellation_signal stop;
  net::co_spawn(io, server.run(),
                net::bind_cancellation_slot(stop.slot(), [](std::exception_ptr, corvane::VoidResult) {}));
  std::thread worker([&] { io.run(); });
  const double seconds = fetch(dir, server.local_endpoint().port(), chunks * chunk_size);
  net::post(io, [&] { stop.emit(net::cancellation_type::terminal); });
  work.reset();
  io.stop();
  worker.join();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const std::size_t chunk_size = argc > 2 ? std::stoul(argv[2]) : 188;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

  std::string pattern = (fs::temp_directory_path() / "kvo-bench-XXXXXX").string();
  const fs::path dir(::mkdtemp(pattern.data()));
  make_certificates(dir);
  ::setenv("KVO_SERVER_CERTIFICATE_PATH", (dir / "leaf.pem").c_str(), 1);
  ::setenv("KVO_SERVER_PRIVATE_KEY_PATH", (dir / "leaf.key").c_str(), 1);
  ::setenv("KVO_CERTIFICATE_AUTHORITY_PATH", (dir / "ca.pem").c_str(), 1);

  double best_batched = 1e9, best_single = 1e9;
  for (int r = 0; r < rounds; ++r) {
    best_batched = std::min(best_batched, measure(dir, true, chunks, chunk_size));
    best_single = std::min(best_single, measure(dir, false, chunks, chunk_size));
  }
  const double mb = static_cast<double>(chunks * chunk_size) / 1e6;
  std::printf("%zu chunks of %zu bytes (%.1f MB), best of %d\n", chunks, chunk_size, mb, rounds);
  std::printf("batched:         %8.3f s  %8.1f MB/s\n", best_batched, mb / best_batched);
  std::printf("write per chunk: %8.3f s  %8.1f MB/s\n", best_single, mb / best_single);
  std::printf("ratio (batched / per chunk throughput): %.2f\n", best_single / best_batched);
  fs::remove_all(dir);
  return 0;
}
