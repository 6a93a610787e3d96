// Win32SocketApi over real UDP on 127.0.0.1, with a plain Winsock socket as
// the other end.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/win32_socket_api.h"

namespace fwl {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

class Win32Udp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(api.Startup(), 0);
    peer_ = Bound(peerPort_);
    ASSERT_NE(peer_, INVALID_SOCKET);
    // A free port for the socket under test.
    const SOCKET probe = Bound(port_);
    ASSERT_NE(probe, INVALID_SOCKET);
    ::closesocket(probe);
    handle_ = api.CreateUdp();
    ASSERT_GE(handle_, 0);
    ASSERT_EQ(api.BindUdp(handle_, "127.0.0.1", port_), 0);
  }
  void TearDown() override {
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    api.CloseUdp(handle_);
    api.Cleanup();
  }
  // A plain socket on 127.0.0.1 at a port the system picks.
  static SOCKET Bound(std::uint16_t& port) {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa = Loopback(0);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return INVALID_SOCKET;
    int len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return s;
  }
  void PeerSends(std::size_t bytes, char fill) {
    const std::string data(bytes, fill);
    const sockaddr_in to = Loopback(port_);
    ASSERT_EQ(::sendto(peer_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<int>(bytes));
  }
  // Polls until `bytes` are waiting (datagrams on the loopback are not instant).
  int WaitFor(int bytes) {
    int waiting = 0;
    for (int i = 0; i < 200 && (waiting = api.BytesWaiting(handle_)) >= 0 && waiting < bytes; ++i) ::Sleep(5);
    return waiting;
  }

  Win32SocketApi api;
  SOCKET peer_ = INVALID_SOCKET;
  std::uint16_t peerPort_ = 0;
  std::uint16_t port_ = 0;
  int handle_ = -1;
};

TEST_F(Win32Udp, WaitingCountsEveryDatagramAndEachIsTakenWhole) {
  PeerSends(10, 'a');
  PeerSends(20, 'b');
  PeerSends(30, 'c');
  ASSERT_EQ(WaitFor(60), 60);

  std::uint8_t buf[64] = {};
  std::string from;
  std::uint16_t fromPort = 0;
  // A datagram longer than the buffer: its full length is reported, the rest dropped with it.
  EXPECT_EQ(api.ReceiveFrom(handle_, buf, 5, from, fromPort), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), std::string("aaaaa") + '\0');
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(fromPort, peerPort_);
  EXPECT_EQ(api.BytesWaiting(handle_), 50);
  EXPECT_EQ(api.ReceiveFrom(handle_, buf, sizeof buf, from, fromPort), 20);
  EXPECT_EQ(buf[19], 'b');
  EXPECT_EQ(api.ReceiveFrom(handle_, buf, sizeof buf, from, fromPort), 30);
  EXPECT_EQ(api.ReceiveFrom(handle_, buf, sizeof buf, from, fromPort), 0);  // none left, no waiting
  EXPECT_EQ(api.BytesWaiting(handle_), 0);
}

TEST_F(Win32Udp, SendsReachThePeer) {
  const std::uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(api.SendTo(handle_, "127.0.0.1", peerPort_, data, sizeof data), 3);
  char buf[8] = {};
  sockaddr_in from{};
  int len = sizeof from;
  DWORD timeout = 2000;
  ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  ASSERT_EQ(::recvfrom(peer_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(ntohs(from.sin_port), port_);
  EXPECT_LT(api.SendTo(handle_, "not-an-address", peerPort_, data, sizeof data), 0);
}

// A send to a port nobody listens on comes back as an ICMP error; the socket
// stays usable and receives what comes after it.
TEST_F(Win32Udp, UnreachablePortIsNoSocketError) {
  std::uint16_t deadPort = 0;
  const SOCKET dead = Bound(deadPort);
  ASSERT_NE(dead, INVALID_SOCKET);
  ::closesocket(dead);
  const std::uint8_t data[1] = {7};
  ASSERT_EQ(api.SendTo(handle_, "127.0.0.1", deadPort, data, 1), 1);
  ::Sleep(50);
  EXPECT_EQ(api.BytesWaiting(handle_), 0);
  PeerSends(4, 'x');
  EXPECT_EQ(WaitFor(4), 4);
}

TEST_F(Win32Udp, PortInUseIsRefused) {
  const int other = api.CreateUdp();
  ASSERT_GE(other, 0);
  EXPECT_LT(api.BindUdp(other, "127.0.0.1", port_), 0);
  EXPECT_LT(api.BindUdp(other, "127.0.0.300", 0), 0);
  api.CloseUdp(other);
  EXPECT_LT(api.BytesWaiting(other), 0);  // a closed handle is no socket
}

TEST(Win32SocketApi, HostFacts) {
  Win32SocketApi api;
  ASSERT_EQ(api.Startup(), 0);
  EXPECT_FALSE(api.HostName().empty());
  // The loopback address is listed: a gateway on 127.0.0.1 is reached through it.
  const auto addresses = api.LocalAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end())
      << ::testing::PrintToString(addresses);
  api.Cleanup();
}

TEST(Win32SocketApi, SocketsNeedAStartedInterface) {
  Win32SocketApi api;
  EXPECT_LT(api.CreateUdp(), 0);
  ASSERT_EQ(api.Startup(), 0);
  ASSERT_EQ(api.Startup(), 0);
  api.Cleanup();
  const int s = api.CreateUdp();  // one start still stands
  EXPECT_GE(s, 0);
  api.CloseUdp(s);
  api.Cleanup();
}

}  // namespace
}  // namespace fwl
