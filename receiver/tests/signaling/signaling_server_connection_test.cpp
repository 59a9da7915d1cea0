#include "corvane/signaling/signaling_server_connection.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "websocket_settings.hpp"

namespace corvane {
namespace {

using V = ServerCertificateValidation;

Result<std::shared_ptr<BodyWornSignalingServerConnection>> make(std::string address,
                                                                std::optional<std::uint16_t> port = std::nullopt,
                                                                std::string user = "user", std::string password = "pw",
                                                                V validation = V::On) {
  return BodyWornSignalingServerConnection::create(
      TarvoConnectionData{std::move(address), std::move(user), std::move(password), port}, validation);
}

TEST(SignalingServerConnectionCreate, BuildsTheUrlFromTheAddressAndTheListPort) {
  struct Case {
    std::string address;
    std::optional<std::uint16_t> port;
    std::string url;
    std::string host_header;
    std::string connect_host;
    std::string connect_port;
    bool is_ip;
  };
  const std::vector<Case> cases = {
      {"signal.example", std::nullopt, "wss://signal.example/local/Quorvex/client", "signal.example", "signal.example",
       "443", false},
      {"10.1.2.3", std::nullopt, "wss://10.1.2.3/local/Quorvex/client", "10.1.2.3", "10.1.2.3", "443", true},
      {"host:8443", std::nullopt, "wss://host:8443/local/Quorvex/client", "host:8443", "host", "8443", false},
      // The list's port fills in only where the address names none.
      {"host", 9443, "wss://host:9443/local/Quorvex/client", "host:9443", "host", "9443", false},
      {"host:8443", 9443, "wss://host:8443/local/Quorvex/client", "host:8443", "host", "8443", false},
      // Port 0 in the list names no port.
      {"host", 0, "wss://host/local/Quorvex/client", "host", "host", "443", false},
      {"[::1]", 8443, "wss://[::1]:8443/local/Quorvex/client", "[::1]:8443", "::1", "8443", true},
      {"[fe80::1]:444", std::nullopt, "wss://[fe80::1]:444/local/Quorvex/client", "[fe80::1]:444", "fe80::1", "444",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto connection = make(c.address, c.port);
    ASSERT_TRUE(connection) << connection.error().message();
    const WebSocketRequest& request = (*connection)->configuration().request;
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.host_header, c.host_header);
    EXPECT_EQ(request.connect_host, c.connect_host);
    EXPECT_EQ(request.port, c.connect_port);
    EXPECT_EQ(request.target, "/local/Quorvex/client");
    EXPECT_EQ(request.host_is_ip_address, c.is_ip);
    // The log prefix is the address as it came, without the added port.
    EXPECT_EQ((*connection)->name(), c.address);
  }
}

// A path or query in the address stays after the authority, where the list's port goes.
TEST(SignalingServerConnectionCreate, PutsTheListPortIntoTheAuthority) {
  struct Case {
    std::string address;
    std::string url;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"host/base", "wss://host:9443/base/local/Quorvex/client", "/base/local/Quorvex/client"},
      {"host?x=1", "wss://host:9443?x=1/local/Quorvex/client", "/?x=1/local/Quorvex/client"},
      {"[::1]/base", "wss://[::1]:9443/base/local/Quorvex/client", "/base/local/Quorvex/client"},
      {"host:8443/base", "wss://host:8443/base/local/Quorvex/client", "/base/local/Quorvex/client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto connection = make(c.address, 9443);
    ASSERT_TRUE(connection) << connection.error().message();
    const WebSocketRequest& request = (*connection)->configuration().request;
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.port, c.address.starts_with("host:8443") ? "8443" : "9443");
  }
}

TEST(SignalingServerConnectionCreate, RefusesAddressesThatMakeNoWebSocketUrl) {
  for (const std::string address : {"", "bad host", "host:abc", "host:", "host:70000", "user@host", "::1", "host#x"}) {
    SCOPED_TRACE(address);
    auto connection = make(address, 443);
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().message().starts_with("URL error: ")) << connection.error().message();
  }
}

TEST(SignalingServerConnectionCreate, AuthorizationIsBasicOfUserColonPassword) {
  struct Case {
    std::string user;
    std::string password;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"user", "pw", "Basic dXNlcjpwdw=="},
      {"", "", "Basic Og=="},
      {"jörg", "pässwörd", "Basic asO2cmc6cMOkc3N3w7ZyZA=="},
      {"a\tb", std::string("c\x01") + "d", "Basic YQliOmMBZA=="},
  };
  for (const auto& c : cases) {
    auto connection = make("host", std::nullopt, c.user, c.password);
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ((*connection)->configuration().request.authorization, c.header);
  }
}

TEST(SignalingServerConnectionCreate, EveryModeGetsItsTlsClientAndAWorkingQueue) {
  for (V mode : {V::On, V::IgnoreAddress, V::Off}) {
    auto connection = make("host", std::nullopt, "user", "pw", mode);
    ASSERT_TRUE(connection) << connection.error().message();
    EXPECT_EQ((*connection)->configuration().validation, mode);
    EXPECT_NE((*connection)->configuration().tls_context, nullptr);

    const auto record = create_signaling_message("c", "t", "{}");
    ASSERT_TRUE((*connection)->outgoing_sender()->send(record));
    auto receiver = (*connection)->outgoing_receiver().try_lock();
    ASSERT_TRUE(receiver);
    EXPECT_EQ((*receiver)->try_receive(), record);
  }
}

// What the connection task's WebSocket puts on the wire for one large record:
// a single final text frame (Beast would otherwise split it into 4 KiB frames).
TEST(SignalingWebSocket, ARecordGoesOutAsOneFrameWhateverItsSize) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  boost::asio::io_context io;
  websocket::stream<beast::test::stream> client(io);
  beast::test::stream server_end(io);
  client.next_layer().connect(server_end);
  websocket::stream<beast::test::stream&> server(server_end);
  server.async_accept([](beast::error_code ec) { ASSERT_FALSE(ec) << ec.message(); });
  client.async_handshake("host", "/local/Quorvex/client",
                         [](beast::error_code ec) { ASSERT_FALSE(ec) << ec.message(); });
  io.run();
  io.restart();

  signaling_connection_detail::configure_websocket(client, std::chrono::seconds(30));
  client.text(true);
  const std::string record(64 * 1024 + 3, 'r');
  client.async_write(boost::asio::buffer(record), [](beast::error_code ec, std::size_t) { ASSERT_FALSE(ec); });
  io.run_for(std::chrono::seconds(5));

  const std::string wire = server_end.str();
  ASSERT_GE(wire.size(), 14u);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(wire[i]); };
  EXPECT_EQ(byte(0), 0x81);        // FIN, text
  EXPECT_EQ(byte(1), 0x80 | 127);  // masked, 64-bit length
  std::uint64_t length = 0;
  for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
  EXPECT_EQ(length, record.size());
  EXPECT_EQ(wire.size(), 14 + record.size());  // header, mask key, payload: nothing more
}

TEST(ServerCertificateValidation, DebugTextIsTheBareName) {
  EXPECT_EQ(fmt::format("{}", V::On), "On");
  EXPECT_EQ(fmt::format("{:?}", V::IgnoreAddress), "IgnoreAddress");
  EXPECT_EQ(fmt::format("{:?}", V::Off), "Off");
}

}  // namespace
}  // namespace corvane
