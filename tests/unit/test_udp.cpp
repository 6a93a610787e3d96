/*
 * Runs the loader's UDP endpoint against a simulated network in which the test rig plays both the
 * PC's sockets and the gateway. A start lists the local addresses, picks one by comparing text
 * with the target network, and binds the local port; the checks read the queued log lines, the
 * stored address and the recorded traffic. The comparison text has to be in place before the
 * start, either through SetGateway or by setting chUdpEthCompIpAdress directly. The endpoint's
 * calls answer 0 for success and 1 for failure, and the fail switches of the simulated PC make one
 * chosen step fail.
 */
#include <gtest/gtest.h>

#include "link/udp.h"
#include "support/link_rig.h"

namespace fwl {
namespace {

using Lines = std::vector<std::string>;

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override { r.Make(); }
  test::LinkRig r;
};

TEST_F(UdpTest, StartListsTheLocalAddressesAndSelectsTheOneOnTheTargetNetwork) {
  r.SetGateway(192, 168, 1, 50);
  EXPECT_EQ(r.fl->ether.QzEtherInitSocket("192.168.1.50"), 0);
  EXPECT_EQ(r.Queued(), (Lines{"UDP Ethernet connection\n", "Hostname:    service-pc \n",
                               "LAN  1       10.0.0.5 \n", "LAN  2       192.168.1.20 \n",
                               "Selected LAN 192.168.1.20 \n", "\n"}));
  const auto& u = r.fl->udp;
  EXPECT_EQ(u.chUdpEthSrcIpAdress, "192.168.1.20");
  EXPECT_EQ(u.ubUdpEthSrcIp, (std::array<std::uint8_t, 4>{20, 1, 168, 192}));
  EXPECT_EQ(u.udUdpEthSrcIp_DWORD, 0xC0A80114u);
  EXPECT_TRUE(r.net.IsBound("192.168.1.20", 49153));
}

TEST_F(UdpTest, SelectionIsASubstringSearchAndTheLastMatchWins) {
  MemorySocketApi pc(r.net, "h", {"110.1.7.7", "172.16.0.1"});
  test::LoaderRig rig;
  rig.sockets = &pc;
  auto& fl = rig.Make();
  fl.hmi.ubHiTxtBoxPrio = HI_PRIO_LOG;
  fl.udp.chUdpEthCompIpAdress = "10.1.";
  EXPECT_EQ(fl.udp.UdpStart("10.1.2.3"), 0);
  EXPECT_EQ(fl.udp.chUdpEthSrcIpAdress, "110.1.7.7");

  r.pc.failBind = false;
  MemorySocketApi two(r.net, "h", {"192.168.1.20", "192.168.7.7"});
  test::LoaderRig rig2;
  rig2.sockets = &two;
  auto& fl2 = rig2.Make();
  fl2.udp.chUdpEthCompIpAdress = "192.168.";
  EXPECT_EQ(fl2.udp.UdpStart("192.168.1.50"), 0);
  EXPECT_EQ(fl2.udp.chUdpEthSrcIpAdress, "192.168.7.7");
}

TEST_F(UdpTest, NoAddressOnTheTargetNetworkFailsWithTheErrorLine) {
  r.SetGateway(172, 20, 0, 9);
  EXPECT_EQ(r.fl->ether.QzEtherInitSocket("172.20.0.9"), 1);
  const Lines q = r.Queued();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), "ERROR:       LAN Host 172.20.xx.xx not found ! \n");
  EXPECT_FALSE(r.net.IsBound("192.168.1.20", 49153));
}

TEST_F(UdpTest, MoreThanEightLocalAddressesAreAllListedAndConsidered) {
  std::vector<std::string> many;
  for (int i = 1; i <= 12; ++i) many.push_back("10.9." + std::to_string(i) + ".1");
  // Index 10 is the eleventh address, so the only match lies beyond the first eight and shows up
  // as "LAN 11".
  many[10] = "192.168.1.20";
  MemorySocketApi pc(r.net, "big", many);
  test::LoaderRig rig;
  rig.sockets = &pc;
  auto& fl = rig.Make();
  fl.hmi.ubHiTxtBoxPrio = HI_PRIO_LOG;
  fl.udp.chUdpEthCompIpAdress = "192.168.";
  EXPECT_EQ(fl.udp.UdpStart("192.168.1.50"), 0);
  EXPECT_EQ(fl.udp.chUdpEthSrcIpAdress, "192.168.1.20");
  const auto& h = fl.hmi;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < h.uwHiQueueCounter; ++i) texts.emplace_back(h.HiTxtQueue[i].text.data());
  // Two heading lines, twelve addresses, then the selected address and the blank line make 16
  // entries. The address with index i is therefore at texts[2 + i].
  ASSERT_EQ(texts.size(), 2u + 12u + 2u);
  EXPECT_EQ(texts[2 + 8], "LAN  9       10.9.9.1 \n");
  EXPECT_EQ(texts[2 + 10], "LAN 11       192.168.1.20 \n");
  EXPECT_EQ(texts[2 + 11], "LAN 12       10.9.12.1 \n");
}

TEST_F(UdpTest, ALongHostNameIsCutAndTheLineKeepsItsEnd) {
  MemorySocketApi pc(r.net, std::string(300, 'h'), {"192.168.1.20"});
  test::LoaderRig rig;
  rig.sockets = &pc;
  auto& fl = rig.Make();
  fl.hmi.ubHiTxtBoxPrio = HI_PRIO_LOG;
  fl.udp.chUdpEthCompIpAdress = "192.168.";
  EXPECT_EQ(fl.udp.UdpStart("192.168.1.50"), 0);
  // Entry 0 is the connection title, so the host name line is entry 1.
  const std::string line = fl.hmi.HiTxtQueue[1].text.data();
  EXPECT_EQ(line.rfind("Hostname:    hhh", 0), 0u);
  EXPECT_LE(line.size(), 79u);
  // The name is what gets shortened; the closing space and line feed must survive, or the next log
  // text would run on in the same line.
  EXPECT_EQ(line.substr(line.size() - 3), "h \n");
}

TEST_F(UdpTest, ASecondStartClosesTheFirstSocket) {
  r.SetGateway(192, 168, 1, 50);
  ASSERT_EQ(r.fl->ether.QzEtherInitSocket("192.168.1.50"), 0);
  ASSERT_EQ(r.fl->ether.QzEtherInitSocket("192.168.1.50"), 0);  // would fail to bind if the first stayed
  EXPECT_EQ(r.pc.OpenSockets(), 1u);
  EXPECT_EQ(r.pc.startups, 2);
  // Two startups against one cleanup: the second start released the first one's socket and
  // startup, and its own are still held.
  EXPECT_EQ(r.pc.cleanups, 1);

  // A failed start keeps its socket until the next start or close releases it.
  r.SetGateway(172, 20, 0, 9);
  EXPECT_EQ(r.fl->ether.QzEtherInitSocket("172.20.0.9"), 1);
  EXPECT_EQ(r.pc.OpenSockets(), 1u);
  r.SetGateway(192, 168, 1, 50);
  EXPECT_EQ(r.fl->ether.QzEtherInitSocket("192.168.1.50"), 0);
  EXPECT_EQ(r.pc.OpenSockets(), 1u);

  r.fl->udp.UdpClose();
  EXPECT_EQ(r.pc.OpenSockets(), 0u);
  // Equal counts show that each start, the failed one included, was paired with exactly one
  // cleanup. A second close must not add another.
  EXPECT_EQ(r.pc.cleanups, r.pc.startups);
  EXPECT_FALSE(r.net.IsBound("192.168.1.20", 49153));
  r.fl->udp.UdpClose();  // closing twice is harmless
  EXPECT_EQ(r.pc.cleanups, r.pc.startups);
}

TEST_F(UdpTest, StartFailures) {
  r.SetGateway(192, 168, 1, 50);
  // The failures are tried in the order a start works: interface, socket, bind. The first two
  // leave the log queue empty because the address listing comes after them.
  r.pc.failStartup = true;
  EXPECT_EQ(r.fl->udp.UdpStart("192.168.1.50"), 1);
  EXPECT_TRUE(r.Queued().empty());
  r.pc.failStartup = false;
  r.pc.failCreate = true;
  EXPECT_EQ(r.fl->udp.UdpStart("192.168.1.50"), 1);
  EXPECT_TRUE(r.Queued().empty());
  r.pc.failCreate = false;
  r.pc.failBind = true;
  EXPECT_EQ(r.fl->udp.UdpStart("192.168.1.50"), 1);
  EXPECT_EQ(r.fl->udp.UdpSend(reinterpret_cast<const std::uint8_t*>("x"), 1), 1);  // a half-made socket is not used
  r.pc.failBind = false;
  // The last octet, 500, is above 255. The start has to refuse the target itself here, since the
  // bind is no longer made to fail.
  EXPECT_EQ(r.fl->udp.UdpStart("192.168.1.500"), 1);  // not an address: nothing will be sent to it
  EXPECT_EQ(r.fl->udp.UdpSend(reinterpret_cast<const std::uint8_t*>("x"), 1), 1);
  EXPECT_TRUE(r.net.traffic.empty());
}

TEST_F(UdpTest, SendGoesToTheGatewayPortFromTheLocalPort) {
  // The ports are set before OpenUdp because the local one is bound during the start; changing it
  // later would not move the socket.
  r.fl->rec.host.udpGatewayPort = 50100;
  r.fl->rec.host.udpLocalPort = 50101;
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(r.fl->udp.UdpSend(bytes, 3), 1);  // not started
  ASSERT_TRUE(r.OpenUdp(5));
  EXPECT_EQ(r.fl->udp.UdpSend(bytes, 3), 0);
  ASSERT_EQ(r.net.traffic.size(), 1u);
  const auto& t = r.net.traffic[0];
  EXPECT_EQ(t.from, "192.168.1.20");
  EXPECT_EQ(t.fromPort, 50101);
  EXPECT_EQ(t.to, "192.168.1.50");
  EXPECT_EQ(t.toPort, 50100);
  EXPECT_EQ(t.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  r.pc.failSend = true;
  EXPECT_EQ(r.fl->udp.UdpSend(bytes, 3), 1);
}

TEST_F(UdpTest, ReceiveTakesADatagramOnlyWhenEnoughBytesWait) {
  ASSERT_TRUE(r.OpenUdp(5));
  std::array<std::uint8_t, 31> buf{};
  // A non-zero start value shows that UdpReceive itself sets the length to 0 when it hands nothing
  // over.
  std::uint16_t len = 99;
  EXPECT_EQ(r.fl->udp.UdpReceive(buf.data(), len, 31), 0);
  EXPECT_EQ(len, 0);

  // 20 waiting bytes are fewer than the 31 wanted, so the datagram stays queued and the call still
  // reports success with length 0.
  r.ToPc(std::vector<std::uint8_t>(20, 0xAB));
  EXPECT_EQ(r.fl->udp.UdpReceive(buf.data(), len, 31), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(r.pc.BytesWaiting(r.fl->udp.s), 20);

  // Now 20 + 31 = 51 bytes wait, which passes the threshold of 31. The threshold counts all
  // waiting bytes, not those of the next datagram, so a caller must check the length it gets back.
  r.ToPc(std::vector<std::uint8_t>(31, 0xCD));
  EXPECT_EQ(r.fl->udp.UdpReceive(buf.data(), len, 31), 0);
  EXPECT_EQ(len, 20);  // the older, short datagram comes first
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(r.fl->udp.remoteAddr, "192.168.1.50");
  EXPECT_EQ(r.fl->udp.UdpReceive(buf.data(), len, 31), 0);
  EXPECT_EQ(len, 31);
  EXPECT_EQ(buf[30], 0xCD);

  // Longer than wanted: dropped whole, nothing handed over.
  r.ToPc(std::vector<std::uint8_t>(40, 0xEF));
  buf.fill(0);
  EXPECT_EQ(r.fl->udp.UdpReceive(buf.data(), len, 31), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(r.pc.BytesWaiting(r.fl->udp.s), 0);

  // A failing byte count and a closed socket are errors and return 1, unlike too few bytes, which
  // return 0.
  r.pc.failWaiting = true;
  EXPECT_EQ(r.fl->udp.UdpReceive(buf.data(), len, 31), 1);
  r.fl->udp.UdpClose();
  EXPECT_EQ(r.fl->udp.UdpReceive(buf.data(), len, 31), 1);
}

TEST_F(UdpTest, ConnectRingStartsTheEndpointWithTheGatewayAddressFromThePanel) {
  test::LinkRig s;
  // The simulated serial line and sockets are handed over before StartAccepted creates the loader.
  s.rig.serial = &s.line.host;
  s.rig.sockets = &s.pc;
  auto& fl = s.rig.StartAccepted();
  s.fl = &fl;
  const int pm = s.rig.Main();
  const int octets[4] = {192, 168, 1, 50};
  // The loop relies on the four octet controls having consecutive ids.
  for (int i = 0; i < 4; ++i) s.rig.panel.SetCtrlVal(pm, MAIN_IP_OCTET1 + i, octets[i]);
  s.rig.panel.SetCtrlVal(pm, MAIN_RING_CONNECT, 100);
  fl.cmd.RING_CONNECT_Callback(pm, MAIN_RING_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
  s.rig.Drain();
  const auto lines = s.rig.LogLines();
  // Lines read back from the panel have lost their line feed but keep the trailing space.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Selected LAN 192.168.1.20 "), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CONNECT UDP: 192.168.1.50"), lines.end());
  EXPECT_TRUE(fl.rec.UserData.ubFlags & UF_LINK_OPEN);
  EXPECT_TRUE(s.net.IsBound("192.168.1.20", 49153));
}

}  // namespace
}  // namespace fwl
