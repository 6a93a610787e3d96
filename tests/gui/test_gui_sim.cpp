// The whole job through the window against the simulated node on a
// pseudo-terminal: connect on the ring, open a container, flash all, reset.

// The simulator first: Qt defines "emit" as a macro, a name the simulator uses.
#include "sim/node_sim.h"
// (keep this order)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QTableWidget>
#include <QSpinBox>
#include <algorithm>
#include <fstream>

#include "gui_fixture.h"
#include "platform/posix/posix_serial_port.h"
#include "platform/posix/posix_socket_api.h"
#include "sim/fixtures/image_writer.h"

namespace fwl {
namespace {

using guitest::GuiTest;
namespace fx = fixtures;

class GuiSimTest : public GuiTest {
 protected:
  PosixSerialPort realPort;
  PosixSocketApi realSockets;
  std::unique_ptr<sim::NodeSim> node;

  void SetUp() override {
    GuiTest::SetUp();
    port = &realPort;
    socketApi = &realSockets;
  }
  void TearDown() override {
    GuiTest::TearDown();
    if (node) node->stop();
  }

  // Two CPUs waiting in their loaders (a switch to the bootloader would only
  // lengthen the test), on a pseudo-terminal or behind the UDP gateway.
  void StartNode(bool udp) {
    sim::NodeConfig cfg;
    cfg.node = 0;
    sim::CpuConfig a;
    a.index = 0;
    a.name = "DXCU-A";
    a.startInLoader = true;
    a.app.kind = sim::AppSource::Kind::Synthetic;
    a.app.revision = {100, 1};
    a.app.length = 4000;
    a.blockSize = udp ? 512 : 1024;  // a gateway frame carries at most 512 bytes of a block
    sim::CpuConfig b = a;
    b.index = 1;
    b.name = "DXCU-B";
    b.app.revision = {200, 3};
    cfg.cpus = {a, b};
    sim::SimOptions o;
    o.node = cfg;
    o.serial = !udp;
    o.udp = udp;
    o.udpPort = 0;  // any free port
    o.pace = true;  // bytes take their line time, so that the bars move as on a real line
    node = std::make_unique<sim::NodeSim>(o);
    std::string error;
    ASSERT_TRUE(node->start(error)) << error;
    std::ofstream ini(tmp.filePath("Tessarin.ini").toStdString());
    ini << "[Options]\n";
    if (udp) ini << "udp_gateway_port=" << node->udpPort() << "\nudp_local_port=" << FreeUdpPort() << "\n";
    else ini << "com1=" << node->devicePath() << "\n";
    ini << "[OptionsEnd]\n";
  }

  // A local port nobody uses at the moment.
  static int FreeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
    return port;
  }

  std::string LogText() {
    std::string all;
    for (const auto& l : Log()) all += l + "\n";
    return all;
  }
  bool LogHas(const std::string& suffix) {
    const auto log = Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  }
  // Waits for a connect to end, the wait cursor gone and the display queue drained; true when it succeeded.
  bool Connected(int timeoutMs) {
    RunUntil(
        [&] {
          return !app->panel.GetWaitCursorState() && app->loader.hmi.uwHiQueueCounter == 0 && !app->JobPending() &&
                 (LogHas("connection succesful !") || LogHas("cannot connect to Target"));
        },
        timeoutMs);
    return LogHas("connection succesful !") && !app->panel.GetWaitCursorState();
  }
  QTableWidget* CpuTable() { return Ctrl<QTableWidget>(Main(), MAIN_CPU_TABLE); }
};

TEST_F(GuiSimTest, ConnectFlashAndResetTheSimulatedNodeThroughTheWindow) {
  StartNode(/*udp=*/false);
  StartAccepted();
  auto* cpu = CpuTable();

  // Connect: COM1 on the ring; the rows fill with the CPUs' names and revisions.
  Choose(Main(), MAIN_RING_CONNECT, 1);
  // Every CPU position is tried, each with the loader's 4 s start-up wait.
  ASSERT_TRUE(Connected(150000)) << LogText();

  EXPECT_EQ(cpu->verticalHeaderItem(0)->text(), "DXCU-A");
  EXPECT_EQ(cpu->verticalHeaderItem(1)->text(), "DXCU-B");
  EXPECT_EQ(cpu->item(0, 0)->text(), "P0107-02");
  EXPECT_EQ(cpu->item(0, 1)->text(), "P0100-01");
  EXPECT_EQ(cpu->item(1, 1)->text(), "P0200-03");
  for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET})
    EXPECT_TRUE(Ctrl(Main(), id)->isEnabled()) << "target command " << id;
  EXPECT_EQ(app->StatusText(), "");

  // Open a container with a newer image for each CPU.
  fx::SampleOptions opt;
  opt.appBytes = 8192;
  fx::ContainerLayout layout;
  layout.images = {fx::Entry("DXCU-A", fx::BuildImage(fx::ApplicationImage("DXCU-A", 101, 0, opt))),
                   fx::Entry("DXCU-B", fx::BuildImage(fx::ApplicationImage("DXCU-B", 201, 0, opt)))};
  const QString file = tmp.filePath("node.fct");
  ASSERT_TRUE(fx::WriteFile(file.toStdString(), fx::BuildContainer(layout)));
  app->panel.fileAnswers.push_back({1, file.toStdString()});
  Click(Main(), MAIN_CMD_OPEN_FW);
  ASSERT_TRUE(app->loader.rec.ubMcFlag1 & MFX_FIRMWARE_OPEN);

  // Flash all: each CPU's bar runs up with its rate; picture of the bars on the way.
  Click(Main(), MAIN_CMD_FLASH_ALL);
  bool midPicture = false;
  ASSERT_TRUE(RunUntil(
      [&] {
        if (!midPicture && app->panel.CpuProgressText(1).contains("left")) {
          midPicture = app->panel.RenderPanel(Main(), QStringLiteral(FWL_BUILD_DIR "/gui_flash_progress.png"));
        }
        return !app->panel.GetWaitCursorState() && app->loader.hmi.uwHiQueueCounter == 0 &&
               LogHas("FW FLASH: FINISHED O.K.");
      },
      120000))
      << LogText();
  EXPECT_TRUE(midPicture);
  EXPECT_TRUE(app->panel.RenderPanel(Main(), QStringLiteral(FWL_BUILD_DIR "/gui_flash_done.png")));
  for (int row : {1, 2}) {
    EXPECT_EQ(app->panel.CpuProgress(row), 100) << row;
    EXPECT_TRUE(app->panel.CpuProgressText(row).contains("kB/s")) << app->panel.CpuProgressText(row).toStdString();
    EXPECT_EQ(cpu->item(row - 1, 1)->background().color(), QColor(0x00FF00)) << row;
  }

  // The node's flash holds every data byte of its image.
  const auto& images = app->loader.rec.ContData.pImages;
  ASSERT_EQ(images.size(), 2u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (const ImgSegData& seg : images[i].pSegData) {
      if (seg.pData.empty()) continue;
      const bool same = node->withNode([&](sim::Node& n) {
        return std::equal(seg.pData.begin(), seg.pData.end(), n.cpus()[i].at(seg.udAddress));
      });
      EXPECT_TRUE(same) << "CPU " << i << " segment at 0x" << std::hex << seg.udAddress;
    }
  }

  // Reset targets: every CPU reset, the link given up, the target commands dimmed.
  Click(Main(), MAIN_CMD_TARGET_RESET);
  ASSERT_TRUE(RunUntil([&] { return !app->panel.GetWaitCursorState() && app->loader.rec.outcome.reset != RunState::Running &&
                                    app->loader.rec.outcome.reset != RunState::None && app->loader.hmi.uwHiQueueCounter == 0; },
                       30000));
  EXPECT_EQ(app->loader.rec.outcome.reset, RunState::Ok);
  EXPECT_EQ(cpu->item(0, 1)->text(), "Reset");
  EXPECT_EQ(cpu->item(1, 1)->text(), "Reset");
  EXPECT_EQ(app->panel.GetCtrlVal(Main(), MAIN_RING_CONNECT), 0);
  for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET})
    EXPECT_FALSE(Ctrl(Main(), id)->isEnabled()) << "target command " << id;
}

TEST_F(GuiSimTest, ConnectOverTheGatewayAtTheAddressTypedIntoTheOctets) {
  for (const auto& a : realSockets.LocalAddresses())
    if (a != "127.0.0.1" && a.rfind("127.0.", 0) == 0) GTEST_SKIP() << "host address " << a;
  StartNode(/*udp=*/true);
  StartAccepted();
  const char* octets[] = {"127", "0", "0", "1"};
  for (int i = 0; i < 4; ++i) TypeInto(Ctrl<QSpinBox>(Main(), MAIN_IP_OCTET1 + i), octets[i]);
  Choose(Main(), MAIN_RING_CONNECT, 100);
  ASSERT_TRUE(Connected(150000)) << LogText();
  EXPECT_TRUE(LogHas("CONNECT UDP: 127.0.0.1"));
  auto* cpu = CpuTable();
  EXPECT_EQ(cpu->verticalHeaderItem(0)->text(), "DXCU-A");
  EXPECT_EQ(cpu->verticalHeaderItem(1)->text(), "DXCU-B");
  EXPECT_EQ(cpu->item(1, 0)->text(), "P0107-02");
  for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET})
    EXPECT_TRUE(Ctrl(Main(), id)->isEnabled()) << "target command " << id;

  // Entering the node field ends the connection.
  QTest::mouseClick(Ctrl(Main(), MAIN_STR_NODE_NO), Qt::LeftButton);
  EXPECT_EQ(app->panel.GetCtrlVal(Main(), MAIN_RING_CONNECT), 0);
  EXPECT_FALSE(app->loader.rec.UserData.ubFlags & UF_LINK_OPEN);
  // The link is gone: no target command can be given until the next connect.
  for (int id : {MAIN_CMD_FLASH_ALL, MAIN_CMD_ERASE_ALL, MAIN_CMD_TARGET_RESET})
    EXPECT_FALSE(Ctrl(Main(), id)->isEnabled()) << "target command " << id;
}

TEST_F(GuiSimTest, APortThatCannotBeOpenedSaysWhyInTheStatusLine) {
  std::ofstream(tmp.filePath("Tessarin.ini").toStdString())
      << "[Options]\ncom4=" << tmp.filePath("no-such-tty").toStdString() << "\n[OptionsEnd]\n";
  StartAccepted();
  Choose(Main(), MAIN_RING_CONNECT, 4);
  ASSERT_FALSE(Connected(30000)) << LogText();
  EXPECT_TRUE(LogHas("cannot connect to Target"));
  EXPECT_TRUE(LogHas("error while opening"));
  // The port's own reason, shown as it gives it.
  const std::string reason = realPort.LastError();
  EXPECT_EQ(app->StatusText(), "COM 4: " + (reason.empty() ? "the port reports a failure without a reason" : reason));
}

}  // namespace
}  // namespace fwl
