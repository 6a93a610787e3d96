// The gateway framing over real UDP on 127.0.0.1, on ports other than the
// defaults, with a scripted gateway answering from its own socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/posix/posix_socket_api.h"
#include "support/link_frames.h"
#include "support/loader_fixture.h"

namespace fwl {
namespace {

using test::Bytes;

// Port and address go in network byte order. Port 0 asks the system to pick a free port at bind
// time.
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A UDP socket bound to 127.0.0.1 on a port the system picks; returns the fd and the port.
int BoundSocket(std::uint16_t& port) {
  // Non-blocking, so that the polling loop in the test gets an immediate -1 when no frame has
  // arrived instead of hanging.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // The port picked by the system is known only after the bind, so it is read back from the
  // socket.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Connects a loader using real POSIX sockets to a plain socket that acts as the gateway. SetUp
// does by hand what the panel's connect step would otherwise do: it fills in the address forms,
// opens the endpoint, marks the link open and selects the UDP channel.
class UdpLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local address is picked by the text "127.0."; another interface
    // address holding that text (10.127.0.5) would be picked instead.
    for (const auto& a : api.LocalAddresses())
      if (a != "127.0.0.1" && a.find("127.0.") != std::string::npos) GTEST_SKIP() << "host address " << a;
    gateway_ = BoundSocket(gatewayPort_);
    ASSERT_GE(gateway_, 0);
    std::uint16_t free = 0;
    // Bound while the gateway socket is still open, so the two ports differ. It is closed again so
    // that the loader can bind the same port.
    const int probe = BoundSocket(free);  // a free port for the loader's end
    ASSERT_GE(probe, 0);
    ::close(probe);
    // With both ports away from 49152 and 49153, a loader that ignored the configured ports would
    // fail these tests.
    ASSERT_NE(gatewayPort_, 49152);
    ASSERT_NE(free, 49153);

    rig.sockets = &api;
    fl = &rig.Make();
    fl->hmi.ubHiTxtBoxPrio = HI_PRIO_LOG;
    // Both ports must be set before QzEtherInitSocket, which binds the local one.
    fl->rec.host.udpGatewayPort = gatewayPort_;
    fl->rec.host.udpLocalPort = free;
    auto& u = fl->udp;
    // The same address in its three stored forms, octets last one first, text and 32-bit value,
    // which must agree; "127.0." is the text used to pick the local address.
    u.ubUdpEthDestIp = {1, 0, 0, 127};
    u.chUdpEthDestIpAdress = "127.0.0.1";
    u.udUdpEthDestIp_DWORD = 0x7F000001;
    u.chUdpEthCompIpAdress = "127.0.";
    ASSERT_EQ(fl->ether.QzEtherInitSocket(u.chUdpEthDestIpAdress), 0);
    fl->rec.UserData.ubNode = 7;
    fl->rec.UserData.ubFlags |= UF_LINK_OPEN;
    fl->cq.ubCqDataChannel = CHANNEL_UDP;
  }
  // GoogleTest also runs this after a skipped or failed SetUp, so the loader may still be null and
  // the gateway socket still -1.
  void TearDown() override {
    if (fl != nullptr) fl->udp.UdpClose();
    if (gateway_ >= 0) ::close(gateway_);
  }
  // The pause gives the loopback time to deliver; the timer callback is then called directly, as
  // no real timer runs here.
  void Tick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0);
  }
  void ToLoader(const Bytes& b) {
    const sockaddr_in to = Loopback(fl->rec.host.udpLocalPort);
    ASSERT_EQ(::sendto(gateway_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }

  int gateway_ = -1;
  std::uint16_t gatewayPort_ = 0;
  PosixSocketApi api;
  test::LoaderRig rig;
  FirmwareLoader* fl = nullptr;
};

TEST_F(UdpLoopbackTest, ADataRequestIsAnsweredThroughTheGatewayFraming) {
  EXPECT_EQ(fl->udp.chUdpEthSrcIpAdress, "127.0.0.1");
  CqElement e;
  e.ubType = CQ_TYPE_DATA;
  e.ubNode = 7;
  e.udTimeout = 1000;
  const test::Data8 request = {0x0A, 0x07, 0, 0, 0, 0, 0, 0};
  std::copy(request.begin(), request.end(), e.ubTxData.begin());
  std::uint8_t h = 0;
  // On success h is the element's slot, used below both to watch its state and to read the result.
  ASSERT_EQ(fl->cq.CqElementCreate(e, h), 0);

  // A stray short datagram first: it must not hold up the answer behind it.
  ToLoader(Bytes(10, 0xAA));

  const std::array<std::uint8_t, 4> lo = {1, 0, 0, 127};
  const test::Data8 answer = {0x0A, 0x00, 0x05, 0x00, 0x02, 0x00, 0, 0};
  bool answered = false;
  // Gives up after 400 ticks of at least 2 ms each, so no sooner than about 0.8 s.
  for (int i = 0; i < 400 && fl->cq.cqDataQueue[h].ubStatus != CQ_STATE_DONE; ++i) {
    Tick();
    // Neither state may be visible after a tick: the answer has to bring the element to DONE
    // within the tick that takes it in.
    ASSERT_NE(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_ANSWERED);
    ASSERT_NE(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_FAILED);
    std::uint8_t buf[600];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(gateway_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0 && !answered) {
      // Both address fields are the same because both ends are on 127.0.0.1. The ids differ by
      // direction and include node 7: 0x600 + 7 for the request, 0x580 + 7 for the answer.
      EXPECT_EQ(Bytes(buf, buf + n), test::GatewayFrame(QZ_TYPE_DATA_REQUEST, lo, lo, 0x607, request));
      EXPECT_EQ(ntohs(from.sin_port), fl->rec.host.udpLocalPort);
      ToLoader(test::GatewayFrame(QZ_TYPE_DATA_ANSWER, lo, lo, 0x587, answer));
      answered = true;
    }
  }
  // Without this check, a loop that ran out before any request reached the gateway would show up
  // only as a wrong state below.
  ASSERT_TRUE(answered);
  CqElement out;
  ASSERT_EQ(fl->cq.CqElementRead(out, h), 0);
  EXPECT_EQ(out.ubStatus, CQ_STATE_DONE);
  EXPECT_EQ(out.udCobId, 0x587u);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), out.ubRxData.begin()));
}

TEST_F(UdpLoopbackTest, AllWaitingBytesAreCountedNotOnlyTheFirstDatagram) {
  ToLoader(Bytes(20, 1));
  ToLoader(Bytes(15, 2));
  int waiting = 0;
  // The datagrams may arrive one after the other, so the count is polled until it reaches 20 + 15
  // = 35.
  for (int i = 0; i < 100 && waiting < 35; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiting = api.BytesWaiting(fl->udp.s);
  }
  EXPECT_EQ(waiting, 35);
  std::array<std::uint8_t, 31> buf{};
  std::uint16_t len = 0;
  // No single datagram has 31 bytes, but the 35 waiting together pass the threshold. The first is
  // taken alone and the 15 bytes of the second remain.
  EXPECT_EQ(fl->udp.UdpReceive(buf.data(), len, 31), 0);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(fl->udp.remoteAddr, "127.0.0.1");
  EXPECT_EQ(api.BytesWaiting(fl->udp.s), 15);
}

}  // namespace
}  // namespace fwl
