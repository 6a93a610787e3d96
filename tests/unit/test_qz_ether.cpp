/*
 * Checks, through a simulated gateway link, how QzEther turns CqElement records into UDP frames
 * and gateway answers back into CanMsg records. Outgoing tests hand an element to a writer and
 * compare the bytes that arrive in the rig's gateway inbox; incoming ones queue a datagram with
 * ToPc and then call the reader, which returns a result code. Both directions depend on the
 * selected data channel and on the socket opened in SetUp, and flags in rec decide which answer
 * type the reader accepts.
 */
#include <gtest/gtest.h>

#include "link/qz_ether.h"
#include "support/link_frames.h"
#include "support/link_rig.h"

namespace fwl {
namespace {

using test::Bytes;
using test::Data8;
using Addr = std::array<std::uint8_t, 4>;

const Addr kGateway = {50, 1, 168, 192};
const Addr kPc = {20, 1, 168, 192};
// The eight bytes all differ, so a reader that shifts or swaps data bytes fails the comparison
// with ubData.
const Data8 kAnswer = {0x43, 0x18, 0x10, 0x01, 0x78, 0x56, 0x34, 0x12};

class QzEtherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.Make();
    // A fatal failure here makes gtest skip the test body, so no test runs without an open socket.
    ASSERT_TRUE(r.OpenUdp(5));
  }
  // Takes the writer as a member pointer so that the three writers share one path. Unless exactly
  // one datagram arrived it returns an empty result, which then fails the caller's comparison or
  // size check instead of reading front() of an empty inbox.
  Bytes SendOne(const CqElement& e, std::uint8_t (QzEther::*writer)(const CqElement&)) {
    auto& inbox = r.GatewayInbox();
    inbox.clear();
    EXPECT_EQ((r.fl->ether.*writer)(e), 0);
    if (inbox.size() != 1) return {};
    return inbox.front().bytes;
  }
  std::uint8_t Read(CanMsg& m) { return r.fl->ether.QzEtherReadCRC16Data(m); }
  test::LinkRig r;
};

TEST_F(QzEtherTest, SdoUploadRequestIsTheDocumentedFrame) {
  CqElement e;
  e.ubType = CQ_TYPE_SDO;
  e.udCobId = 0x605;
  e.ubTxData[0] = 0x40;
  e.ubTxData[1] = 0x18;
  e.ubTxData[2] = 0x10;
  e.ubTxData[3] = 0x01;
  e.ubTxData[8] = 0xEE;  // beyond the eight data bytes: not sent
  // Five marker bytes, type 0x12, a zero, the PC address, the gateway address, three fixed bytes,
  // length 8, the id 0x605 low byte first (05 06), eight data bytes and the CRC: 31 bytes in
  // total.
  const Bytes expected = {0x51, 0x5A, 0x43, 0x41, 0x4E, 0x12, 0x00, 0x14, 0x01, 0xA8, 0xC0, 0x32,
                          0x01, 0xA8, 0xC0, 0x01, 0x01, 0x00, 0x08, 0x05, 0x06, 0x40, 0x18, 0x10,
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x58, 0x0A};
  EXPECT_EQ(SendOne(e, &QzEther::QzEtherWriteSDOCanData), expected);

  // The data writer differs only in the frame type (and so the CRC).
  Bytes data = SendOne(e, &QzEther::QzEtherWriteCRC16Data);
  // Must be fatal, because the lines below index up to byte 30 and SendOne may return nothing.
  ASSERT_EQ(data.size(), 31u);
  EXPECT_EQ(data[5], 0x19);
  EXPECT_TRUE(std::equal(data.begin() + 7, data.begin() + 29, expected.begin() + 7));
  const auto crc = test::Crc16(data, 29);
  EXPECT_EQ(data[29], crc & 0xFF);
  EXPECT_EQ(data[30], crc >> 8);
}

TEST_F(QzEtherTest, BlockFrames) {
  CqElement e;
  e.ubType = CQ_TYPE_BLOCK;
  e.uwTxLength = 512;
  // The pattern repeats only after 256 bytes, so a block sent from a slightly wrong offset does
  // not match.
  for (std::size_t i = 0; i < 1024; ++i) e.ubTxData[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes f = SendOne(e, &QzEther::QzEtherWriteBlockData);
  // 18 header bytes, 512 data bytes and 2 CRC bytes.
  ASSERT_EQ(f.size(), 532u);
  EXPECT_EQ(f[5], 0x14);
  EXPECT_EQ(f[6], 0x00);
  EXPECT_EQ(f[15], 0x01);
  EXPECT_EQ(f[17], 0x00);
  EXPECT_TRUE(std::equal(f.begin() + 18, f.begin() + 530, e.ubTxData.begin()));
  const auto crc = test::Crc16(f, 530);
  EXPECT_EQ(f[530], crc & 0xFF);
  EXPECT_EQ(f[531], crc >> 8);

  // Longer blocks do not fit a gateway frame: refused, nothing sent.
  e.uwTxLength = 513;
  // SendOne leaves its frame in the inbox, which would spoil the check for emptiness below.
  r.GatewayInbox().clear();
  EXPECT_EQ(r.fl->ether.QzEtherWriteBlockData(e), 1);
  // At the 16-bit maximum, adding the 20 bytes of header and CRC in 16 bits would wrap to 19 and
  // pass a size check.
  e.uwTxLength = 0xFFFF;
  EXPECT_EQ(r.fl->ether.QzEtherWriteBlockData(e), 1);
  EXPECT_TRUE(r.GatewayInbox().empty());
}

TEST_F(QzEtherTest, WritersAndReaderNeedTheGatewayChannelAndAWorkingSend) {
  CqElement e;
  // Within the 512-byte block limit, so the block writer's refusal below is not caused by the
  // length.
  e.uwTxLength = 4;
  r.fl->cq.ubCqDataChannel = CHANNEL_SERIAL;
  EXPECT_EQ(r.fl->ether.QzEtherWriteSDOCanData(e), 1);
  EXPECT_EQ(r.fl->ether.QzEtherWriteCRC16Data(e), 1);
  EXPECT_EQ(r.fl->ether.QzEtherWriteBlockData(e), 1);
  r.ToPc(test::GatewayFrame(QZ_TYPE_DATA_ANSWER, kGateway, kPc, 0x585, kAnswer));
  CanMsg m;
  EXPECT_EQ(Read(m), 1);
  EXPECT_TRUE(r.GatewayInbox().empty());
  // Back on the gateway channel, the failing send is the one remaining reason for result 1.
  r.fl->cq.ubCqDataChannel = CHANNEL_UDP;
  r.pc.failSend = true;
  EXPECT_EQ(r.fl->ether.QzEtherWriteCRC16Data(e), 1);
}

TEST_F(QzEtherTest, SdoAnswersAreTakenForEverySwitchVariant) {
  const Bytes sdo = test::GatewayFrame(QZ_TYPE_SDO_ANSWER, kGateway, kPc, 0x585, kAnswer);
  const Bytes data = test::GatewayFrame(QZ_TYPE_DATA_ANSWER, kGateway, kPc, 0x585, kAnswer);
  struct Case {
    const char* name;
    std::uint8_t flag0, flag1, flagx;
    bool sdoTaken, dataTaken;
  };
  // With no flag set the reader takes data answers and refuses SDO answers. Modes 0 and 1 let both
  // types through, while mode 2 accepts the SDO answer and refuses the data answer.
  for (const Case c : {Case{"no sdo in flight", 0, 0, 0, false, true},
                       Case{"frame mode 0", MF0_SDO_FORMAT0, 0, 0, true, true},
                       Case{"frame mode 1", 0, 0, MFX_SDO_FORMAT1, true, true},
                       Case{"frame mode 2", 0, MF1_SDO_FORMAT2, 0, true, false}}) {
    SCOPED_TRACE(c.name);
    r.fl->rec.ubMcFlag[0] = c.flag0;
    r.fl->rec.ubMcFlag[1] = c.flag1;
    r.fl->rec.ubMcFlag1 = c.flagx;
    for (const auto& [frame, taken] : {std::pair{sdo, c.sdoTaken}, std::pair{data, c.dataTaken}}) {
      r.ToPc(frame, "192.168.1.50");
      CanMsg m;
      EXPECT_EQ(Read(m), taken ? 0 : 1);
    }
  }
}

struct ReadCase {
  const char* name;
  Bytes datagram;
  std::string from;
  bool sdoFlag;
  std::uint8_t result;
};

TEST_F(QzEtherTest, ReaderResultCodes) {
  const Bytes good = test::GatewayFrame(QZ_TYPE_DATA_ANSWER, kGateway, kPc, 0x585, kAnswer);
  const Bytes sdo = test::GatewayFrame(QZ_TYPE_SDO_ANSWER, kGateway, kPc, 0x585, kAnswer);
  Bytes badCrc = good;
  // Flips one bit in the part covered by the CRC and leaves the stored CRC as it was, which gives
  // result 5.
  badCrc[22] ^= 0x01;
  Bytes badMarker = good;
  badMarker[0] = 'X';
  // The CRC is recomputed over the altered bytes so that the wrong marker is the frame's one
  // defect; otherwise the case would end in result 5 instead of 1.
  const auto crc = test::Crc16(badMarker, 29);
  badMarker[29] = static_cast<std::uint8_t>(crc & 0xFF);
  badMarker[30] = static_cast<std::uint8_t>(crc >> 8);
  Bytes longer = good;
  longer.push_back(0);

  const std::vector<ReadCase> cases = {
      {"data answer", good, "192.168.1.50", false, 0},
      {"sdo answer while sdo expected", sdo, "192.168.1.50", true, 0},
      {"sdo answer while data expected", sdo, "192.168.1.50", false, 1},
      {"data answer while sdo expected", good, "192.168.1.50", true, 1},
      {"sender and receiver swapped",
       test::GatewayFrame(QZ_TYPE_DATA_ANSWER, kPc, kGateway, 0x585, kAnswer), "192.168.1.50", false, 1},
      {"addressed to another pc",
       test::GatewayFrame(QZ_TYPE_DATA_ANSWER, kGateway, {21, 1, 168, 192}, 0x585, kAnswer), "192.168.1.50", false, 1},
      {"marker wrong", badMarker, "192.168.1.50", false, 1},
      {"crc wrong", badCrc, "192.168.1.50", false, 5},
      {"good frame from a foreign source", good, "192.168.1.99", false, 1},
      {"longer than a frame", longer, "192.168.1.50", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 2 is used because it excludes data answers; modes 0 and 1 would accept both types.
    r.fl->rec.ubMcFlag[1] = c.sdoFlag ? MF1_SDO_FORMAT2 : 0;
    r.fl->ether.EtherMsgIn.fill(0);
    r.ToPc(c.datagram, c.from);
    CanMsg m;
    // A marker value: a refused datagram must leave the caller's message untouched.
    m.udId = 0x111;
    EXPECT_EQ(Read(m), c.result);
    EXPECT_EQ(r.pc.BytesWaiting(r.fl->udp.s), 0) << "the datagram is taken";
    if (c.result == 0) {
      EXPECT_EQ(m.udId, 0x585u);
      EXPECT_EQ(m.ubData, kAnswer);
      EXPECT_EQ(m.ubDlc, 8);
    } else {
      EXPECT_EQ(m.udId, 0x111u);
    }
    // The last frame that passed its CRC check is kept, foreign senders excepted.
    const bool kept = c.result == 0 || (c.result == 1 && c.from == "192.168.1.50");
    const auto& in = r.fl->ether.EtherMsgIn;
    if (kept)
      EXPECT_TRUE(std::equal(in.begin(), in.end(), c.datagram.begin()));
    else
      EXPECT_EQ(std::count(in.begin(), in.end(), 0), 31);
  }
}

TEST_F(QzEtherTest, LengthByteLowNibbleIsTheDataLength) {
  // 0x58 has the low nibble 8, which becomes ubDlc, while ubDlcRaw keeps the whole byte.
  r.ToPc(test::GatewayFrame(QZ_TYPE_DATA_ANSWER, kGateway, kPc, 0x585, kAnswer, 0x58));
  CanMsg m;
  EXPECT_EQ(Read(m), 0);
  EXPECT_EQ(m.ubDlcRaw, 0x58);
  EXPECT_EQ(m.ubDlc, 8);
}

TEST_F(QzEtherTest, AShortDatagramWaitsThenIsDroppedBeforeTheNextFrame) {
  CanMsg m;
  EXPECT_EQ(Read(m), 2);  // nothing waiting
  r.ToPc(Bytes(12, 0x00));
  EXPECT_EQ(Read(m), 2);
  EXPECT_EQ(r.pc.BytesWaiting(r.fl->udp.s), 12);
  // A full frame queued behind the 12 bytes lets the next read consume the short datagram. That
  // read still returns 2, and the frame itself comes out one call later.
  r.ToPc(test::GatewayFrame(QZ_TYPE_DATA_ANSWER, kGateway, kPc, 0x585, kAnswer));
  EXPECT_EQ(Read(m), 2);  // the short one is read and dropped
  EXPECT_EQ(m.udId, 0u);
  EXPECT_EQ(Read(m), 0);
  EXPECT_EQ(m.udId, 0x585u);
}

}  // namespace
}  // namespace fwl
