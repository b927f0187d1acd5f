// The process-wide QUIC device and server: one device while it has holders, the server's port
// search from 5960 past ports that other processes have claimed or that other sockets hold, and
// the one protocol a peer must offer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>

#include "quic_peers.h"
#include "transport/quic/device.h"

namespace {

using namespace zav::test::quic;
using Processing::ZAV::Plugins::Lib::strings::unique_name;
using ZAV_quic::details::get_device;
using ZAV_quic::details::get_server;
using ZAV_quic::details::server_impl_type;

// A UDP socket on 0.0.0.0:port, as an unrelated program would hold it; -1 when the port is taken.
int bind_udp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The first port from `from` whose name nobody holds and whose UDP port is free; the name is held
// by the returned claim (as another process's server would hold it).
std::pair<uint16_t, unique_name> first_free_port(uint16_t from) {
  for (uint32_t p = from; p <= 65535; ++p) {
    auto name = unique_name::claim_name_only(server_impl_type::port_name(static_cast<uint16_t>(p)));
    if (!name.is_owned()) continue;
    const int fd = bind_udp(static_cast<uint16_t>(p));
    if (fd < 0) continue;
    ::close(fd);
    return {static_cast<uint16_t>(p), std::move(name)};
  }
  return {0, unique_name()};
}

bool name_is_held(uint16_t port) {
  return !unique_name::claim_name_only(server_impl_type::port_name(port)).is_owned();
}

TEST(quic_device, one_device_while_it_has_holders_and_a_new_one_after) {
  ZAV_quic::details::reset_server();  // the server holds the device for the rest of the process
  std::weak_ptr<ZAV_quic::details::device_impl_type> first;
  {
    auto a = get_device();
    auto b = get_device();
    ASSERT_FALSE(a->failed());
    EXPECT_EQ(a, b);
    EXPECT_EQ((std::vector<std::string>{"ZAV_SDK_v5"}), a->library()->alpn());
    first = a;
  }
  EXPECT_TRUE(first.expired());
  auto again = get_device();
  EXPECT_FALSE(again->failed());
  EXPECT_TRUE(first.expired());
}

TEST(quic_server, skips_a_port_that_another_process_claimed) {
  ZAV_quic::details::reset_server();
  auto [claimed, claim] = first_free_port(server_impl_type::first_port);
  ASSERT_NE(0, claimed);
  // A search from the claimed port: the test programs running beside this one may let go of the
  // ports below it meanwhile, which the process's server, searching from the first, then takes.
  {
    server_impl_type from_claimed(claimed);
    ASSERT_FALSE(from_claimed.failed());
    EXPECT_GT(from_claimed.port(), claimed);
    EXPECT_TRUE(name_is_held(from_claimed.port()));
  }
  auto server = get_server();
  ASSERT_FALSE(server->failed());
  EXPECT_NE(claimed, server->port());
  EXPECT_TRUE(name_is_held(server->port()));
  // Every later user gets the same server; it stays after its users are gone.
  EXPECT_EQ(server, get_server());
  const uint16_t port = server->port();
  server.reset();
  EXPECT_EQ(port, get_server()->port());
  ZAV_quic::details::reset_server();
  EXPECT_TRUE(zav::test::eventually([&] { return !name_is_held(port); }));
}

TEST(quic_server, gives_back_the_name_of_a_port_that_a_socket_holds) {
  auto [port, claim] = first_free_port(server_impl_type::first_port + 100);
  ASSERT_NE(0, port);
  claim = unique_name();
  const int fd = bind_udp(port);
  ASSERT_GE(fd, 0);
  {
    server_impl_type server(port);
    ASSERT_FALSE(server.failed());
    EXPECT_GT(server.port(), port);
    EXPECT_FALSE(name_is_held(port));
    EXPECT_TRUE(name_is_held(server.port()));
  }
  ::close(fd);
}

TEST(quic_server, fails_when_every_port_to_65535_is_taken) {
  std::vector<unique_name> claims;
  for (uint32_t p = 65533; p <= 65535; ++p) {
    auto name = unique_name::claim_name_only(server_impl_type::port_name(static_cast<uint16_t>(p)));
    // A name held elsewhere counts as taken already; otherwise hold it here.
    if (name.is_owned()) claims.push_back(std::move(name));
  }
  server_impl_type server(65533);
  EXPECT_TRUE(server.failed());
  EXPECT_EQ(0, server.port());
}

TEST(quic_server, a_peer_must_offer_the_libraries_protocol) {
  auto server = get_server();
  ASSERT_FALSE(server->failed());
  struct row {
    const char* protocol;
    bool connects;
  };
  for (const row& r : {row{"ZAV_SDK_v5", true}, row{"ZAV_SDK_v4", false}}) {
    SCOPED_TRACE(r.protocol);
    auto library = vlm_quic::details::library_context::create(vlm_quic::alpn_list(r.protocol));
    ASSERT_TRUE(library);
    vlm_quic::connection_manager_type manager(library);
    vlm_quic::stream_type stream(manager, options_to(server->port()));
    EXPECT_EQ(r.connects, stream.is_open());
  }
}

}  // namespace
