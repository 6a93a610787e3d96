/*
 * Checks the loader's serial framing byte by byte over a line held in memory, where written frames
 * can be inspected and input can be injected, cut short or made to fail. SDO frames come in three
 * formats chosen by a mode, and data frames have a fixed layout with a CRC. The readers take a
 * frame once its full length is waiting; a partial one stays queued until a deadline on the
 * communication timer, and a surplus is thrown away. Some tests call the UART methods directly,
 * while others go through the request queue and the main tick.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "link/uart.h"
#include "platform/headless/memory_links.h"
#include "support/link_frames.h"
#include "support/loader_fixture.h"

namespace fwl {
namespace {

using test::Bytes;
using test::Data8;

// Every test starts with COM1 open at 38400 baud. The memory line is attached before Make, and the
// fatal check in SetUp keeps a test body from running on a port that did not open.
class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.serial = &line.host;
    fl = &rig.Make();
    fl->cq.ubCqDataChannel = CHANNEL_SERIAL;
    fl->rec.UserData.uwComPort = 1;
    ASSERT_EQ(fl->uart.UartInitCom(1, 38400), 0);
  }
  // Joins the separate writes into one stream, for tests that care about the bytes and not about
  // how they were split.
  Bytes Sent() {
    Bytes all;
    for (const auto& w : line.host.writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  // Bytes injected but not yet read by the loader; zero means the reader consumed or discarded
  // them.
  std::size_t Waiting() const { return line.host.in.size(); }

  MemorySerialLine line;
  test::LoaderRig rig;
  FirmwareLoader* fl = nullptr;
};

const Data8 kUpload = {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0};

TEST_F(UartTest, InitOpensTheSettingsDevicePathAndFlushesBothQueues) {
#ifdef _WIN32
  EXPECT_EQ(line.host.device, "COM1");
#else
  EXPECT_EQ(line.host.device, "/dev/ttyS0");
#endif
  EXPECT_EQ(line.host.baud, 38400u);
  EXPECT_EQ(line.host.flushesOut, 1);
  EXPECT_EQ(line.host.flushesIn, 1);

  fl->rec.host.comDevices[2] = "/dev/ttyUSB0";
  // Both markers are set by hand, as if partial frames were pending, so that the reopen has
  // something to clear.
  fl->uart.ubUartMerkerNewTelSdo = 1;
  fl->uart.ubUartMerkerNewTelData = 1;
  EXPECT_EQ(fl->uart.UartInitCom(3, 9600), 0);
  EXPECT_EQ(line.host.device, "/dev/ttyUSB0");
  EXPECT_EQ(line.host.baud, 9600u);
  EXPECT_EQ(fl->uart.ubUartMerkerNewTelSdo, 0);
  EXPECT_EQ(fl->uart.ubUartMerkerNewTelData, 0) << "no deadline of the old line survives a reopen";

  // COM port 0 is no port: nothing is opened for it.
  const int opens = line.host.opens;
  EXPECT_EQ(fl->uart.UartInitCom(0, 9600), 1);
  EXPECT_EQ(line.host.opens, opens);
  EXPECT_EQ(line.host.device, "/dev/ttyUSB0");

  // After a failed open, closing still reports success and the line stays closed.
  line.host.failOpen = true;
  EXPECT_EQ(fl->uart.UartInitCom(2, 19200), 1);
  EXPECT_EQ(fl->uart.UartCloseCom(2), 0);
  EXPECT_FALSE(line.host.IsOpen());
}

TEST_F(UartTest, SdoFramesByMode) {
  CanMsg m;
  m.udId = 0x605;
  m.ubData = kUpload;
  m.ubDlc = 3;  // not used: mode 1 always writes 8
  // Modes 0 and 2 end in an XOR over all bytes before it: 05^06^40^18^10^01 = 4A with the
  // identifier, 40^18^10^01 = 49 without it. Mode 1 puts the length 8 in front and a two-byte CRC
  // behind, 13 bytes in all.
  const std::vector<std::pair<std::uint8_t, Bytes>> cases = {
      {0, {0x05, 0x06, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0, 0x4A}},
      {9, {0x05, 0x06, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0, 0x4A}},  // any other mode is format 0
      {1, {0x08, 0x05, 0x06, 0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0, 0xA5, 0xD8}},
      {2, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0, 0x49}},
  };
  for (const auto& [mode, frame] : cases) {
    line.host.writes.clear();
    EXPECT_EQ(fl->uart.UartWriteSDOCanData(1, m, mode), 0);
    ASSERT_EQ(line.host.writes.size(), 1u) << "one write per frame, mode " << int(mode);
    EXPECT_EQ(line.host.writes[0], frame) << "mode " << int(mode);
  }
  line.host.failWrite = true;
  EXPECT_EQ(fl->uart.UartWriteSDOCanData(1, m, 0), 1);
}

TEST_F(UartTest, DataFrameCarriesHeaderPayloadAndCrcHighByteFirst) {
  const std::array<std::uint8_t, 8> payload = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint16_t crc = 0;
  // The length 10 counts the two identifier bytes and the 8 payload bytes, but not the CRC, so 12
  // bytes go out. Identifier 0x603 is sent low byte first, as 03 06, unlike the CRC.
  EXPECT_EQ(fl->uart.UartWriteData(1, payload, 10, crc, 1, 0x603), 0);
  EXPECT_EQ(crc, 0x9DEB);
  EXPECT_EQ(Sent(), (Bytes{0x03, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 0x9D, 0xEB}));
}

TEST_F(UartTest, RawBlockPutsExactlyItsBytesOnTheLine) {
  std::vector<std::uint8_t> block(300);
  // The values wrap after 255, so bytes 256 to 299 repeat 0 to 43; a length cut down to one byte
  // would be noticed.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  std::uint16_t crc = 0x1111;
  EXPECT_EQ(fl->uart.UartWriteData(1, block, 300, crc, 2, 0x603), 0);
  EXPECT_EQ(Sent(), block);
  EXPECT_EQ(crc, 0x1111);  // raw blocks carry no CRC
}

TEST_F(UartTest, WriteDataRefusesLengthsItsSourceCannotSupply) {
  std::vector<std::uint8_t> area(1024, 0xAA);
  std::uint16_t crc = 0;
  // The limits follow from the two header bytes: 1027 would mean 1025 payload bytes, one too many,
  // while 1026 means 1024 and gives 1028 bytes on the line with the CRC. A length of 1 cannot hold
  // the header, and 10 needs 8 source bytes where the span has 4.
  EXPECT_EQ(fl->uart.UartWriteData(1, area, 1025, crc, 2, 0), 1);  // raw longer than the data
  EXPECT_EQ(fl->uart.UartWriteData(1, area, 1027, crc, 1, 0), 1);  // payload over 1024
  EXPECT_EQ(fl->uart.UartWriteData(1, area, 1, crc, 1, 0), 1);     // no room for the header
  EXPECT_EQ(fl->uart.UartWriteData(1, std::span<const std::uint8_t>(area).first(4), 10, crc, 1, 0), 1);
  // A refusal has to come before any output, or the node would receive part of a frame.
  EXPECT_TRUE(line.host.writes.empty());
  EXPECT_EQ(fl->uart.UartWriteData(1, area, 1026, crc, 1, 0x601), 0);  // the largest frame
  EXPECT_EQ(Sent().size(), 1028u);
  line.host.failWrite = true;
  EXPECT_EQ(fl->uart.UartWriteData(1, area, 10, crc, 1, 0x601), 1);
}

struct SdoReadCase {
  const char* name;
  std::uint8_t mode;
  Bytes input;
  std::uint8_t result;
};

TEST_F(UartTest, SdoReaderResultCodes) {
  Bytes m1 = test::SerialSdoFrame(1, 0x585, kUpload);
  Bytes m1BadCrc = m1;
  m1BadCrc[12] ^= 0x01;
  Bytes m1BadLead = m1;  // a correct CRC over a wrong lead byte
  m1BadLead[0] = 0x07;
  // The CRC is computed again over the 11 bytes before it, low byte first, so that the lead byte
  // is the one thing wrong and the reader returns 7 instead of 5.
  const auto crc = test::Crc16(m1BadLead, 11);
  m1BadLead[11] = static_cast<std::uint8_t>(crc & 0xFF);
  m1BadLead[12] = static_cast<std::uint8_t>(crc >> 8);
  Bytes m0Bad = test::SerialSdoFrame(0, 0x585, kUpload);
  // Byte 10 is the XOR byte itself; the mode 2 case below damages a data byte instead, which must
  // be noticed just the same.
  m0Bad[10] ^= 0x80;
  Bytes m2Bad = test::SerialSdoFrame(2, 0, kUpload);
  m2Bad[3] ^= 0x01;
  Bytes m1Long = m1;
  m1Long.push_back(0x00);

  // Result 4 is a wrong XOR, 5 a wrong CRC, 7 a wrong lead byte and 6 a byte count that does not
  // fit the mode. The modes expect 11, 13 and 9 bytes, so a 13-byte frame read in mode 0 gives 6
  // before any checksum matters.
  const std::vector<SdoReadCase> cases = {
      {"mode 0 good", 0, test::SerialSdoFrame(0, 0x585, kUpload), 0},
      {"mode 1 good", 1, m1, 0},
      {"mode 2 good", 2, test::SerialSdoFrame(2, 0, kUpload), 0},
      {"mode 0 xor wrong", 0, m0Bad, 4},
      {"mode 2 xor wrong", 2, m2Bad, 4},
      {"mode 1 crc wrong", 1, m1BadCrc, 5},
      {"mode 1 lead byte 0x07", 1, m1BadLead, 7},
      {"mode 1 fourteen bytes", 1, m1Long, 6},
      {"mode 0 a mode 1 frame", 0, m1, 6},
      {"mode 2 an 11-byte frame", 2, test::SerialSdoFrame(0, 0x585, kUpload), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line.host.in.clear();
    line.host.Inject(c.input);
    CanMsg msg;
    // A marker value: a rejected frame must not leave its identifier in the caller's message.
    msg.udId = 0x1234;
    EXPECT_EQ(fl->uart.UartReadSDOCanData(1, msg, c.mode), c.result);
    EXPECT_EQ(Waiting(), 0u) << "the frame or the garbage is consumed";
    EXPECT_EQ(fl->uart.ubUartMerkerNewTelSdo, 0);
    if (c.result == 0) {
      EXPECT_EQ(msg.ubData, kUpload);
      EXPECT_EQ(msg.udId, c.mode == 2 ? 0x1234u : 0x585u) << "mode 2 leaves the identifier as it was";
    } else {
      EXPECT_EQ(msg.udId, 0x1234u);
    }
  }
}

TEST_F(UartTest, ReadersReportPortZeroAndShortReads) {
  CanMsg msg;
  EXPECT_EQ(fl->uart.UartReadSDOCanData(0, msg, 0), 1);
  EXPECT_EQ(fl->uart.UartReadData(0, msg, 500), 1);

  line.host.Inject(test::SerialSdoFrame(0, 0x585, kUpload));
  // The full frame is waiting but the read delivers one byte less. That counts as a port error,
  // result 1, and not as the wrong length, result 6.
  line.host.shortReadBy = 1;
  EXPECT_EQ(fl->uart.UartReadSDOCanData(1, msg, 0), 1);
  line.host.in.clear();
  line.host.Inject(test::SerialDataFrame(0x585, kUpload));
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 1);
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(msg.udId, 0u);
}

TEST_F(UartTest, DataReaderResultCodes) {
  const Data8 d = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  CanMsg msg;
  line.host.Inject(test::SerialDataFrame(0x583, d));
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 0);
  EXPECT_EQ(msg.udId, 0x583u);
  EXPECT_EQ(msg.ubData, d);

  // The same frame with its CRC low byte first (the SDO mode-1 order) fails.
  Bytes swapped = test::SerialDataFrame(0x583, d);
  // Bytes 10 and 11 hold the CRC of the 12-byte data frame.
  std::swap(swapped[10], swapped[11]);
  line.host.Inject(swapped);
  // Cleared because the good read above left 0x583 in it, which would hide whether the bad frame
  // wrote anything.
  msg = {};
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 5);
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(msg.udId, 0u);

  // Thirteen bytes: all discarded, nothing reported.
  Bytes thirteen = test::SerialDataFrame(0x583, d);
  thirteen.push_back(0);
  line.host.Inject(thirteen);
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 6);
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(msg.udId, 0u);
}

TEST_F(UartTest, PartialSdoFrameIsDroppedAfterItsDeadline) {
  const Bytes frame = test::SerialSdoFrame(0, 0x585, kUpload);
  CanMsg msg;
  fl->cq.udCqTimerCnt = 1000;
  line.host.Inject(Bytes(frame.begin(), frame.begin() + 5));
  EXPECT_EQ(fl->uart.UartReadSDOCanData(1, msg, 0), 6);
  // The first sight of a partial frame sets the deadline 2000 timer units ahead: 1000 + 2000 =
  // 3000. The comparison is strict, so the bytes survive at 3000 and are dropped at 3002.
  EXPECT_EQ(fl->uart.udUartSdoDeadline, 3000u);
  fl->cq.udCqTimerCnt = 3000;  // at the deadline: not yet past
  EXPECT_EQ(fl->uart.UartReadSDOCanData(1, msg, 0), 6);
  EXPECT_EQ(Waiting(), 5u);
  fl->cq.udCqTimerCnt = 3002;
  EXPECT_EQ(fl->uart.UartReadSDOCanData(1, msg, 0), 6);
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(fl->uart.ubUartMerkerNewTelSdo, 0);

  // A frame completed in time is taken.
  line.host.Inject(Bytes(frame.begin(), frame.begin() + 5));
  EXPECT_EQ(fl->uart.UartReadSDOCanData(1, msg, 0), 6);
  // The new partial frame came at 3002 and has until 5002; the rest arrives at 5000, just in time.
  fl->cq.udCqTimerCnt += 1998;
  line.host.Inject(Bytes(frame.begin() + 5, frame.end()));
  EXPECT_EQ(fl->uart.UartReadSDOCanData(1, msg, 0), 0);
  EXPECT_EQ(msg.udId, 0x585u);
}

TEST_F(UartTest, PartialDataFrameIsDroppedAfterItsDeadline) {
  const Bytes frame = test::SerialDataFrame(0x583, kUpload);
  CanMsg msg;
  line.host.Inject(Bytes(frame.begin(), frame.begin() + 7));
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 6);
  // Exactly at the deadline the 7 bytes are kept; the next step of 2 passes it and drops them, and
  // a whole frame sent afterwards is read normally.
  fl->cq.udCqTimerCnt += 2000;
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 6);
  EXPECT_EQ(Waiting(), 7u);
  fl->cq.udCqTimerCnt += 2;
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 6);
  EXPECT_EQ(Waiting(), 0u);
  line.host.Inject(frame);
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 0);
}

TEST_F(UartTest, StrayBytesDoNotCostTheNextAnswerItsTime) {
  // 13 stray bytes are dropped as garbage; an answer arriving in two pieces
  // 3 s later must still be taken, not cut by the stray bytes' frame deadline.
  auto& u = fl->rec.UserData;
  u.ubNode = 3;
  u.ubFlags |= UF_LINK_OPEN;
  CqElement e;
  e.ubType = CQ_TYPE_DATA;
  e.ubNode = 3;
  e.uwComPort = 1;
  // Must outlast the 3 s of waiting below, or the request would time out before its answer comes.
  e.udTimeout = 10000;
  std::uint8_t h = 0;
  ASSERT_EQ(fl->cq.CqElementCreate(e, h), 0);
  auto tick = [&] { fl->mcycle.MAIN_TIMER_Callback(0, 0, EVENT_TIMER_TICK, nullptr, 0, 0); };
  tick();
  ASSERT_EQ(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_WAITING);
  line.host.Inject(Bytes(13, 0x55));
  tick();
  EXPECT_EQ(Waiting(), 0u);
  // One tick stands for 2 ms, so 1500 of them make 3 s, well past the 2 s a frame deadline left by
  // the stray bytes would have lasted.
  for (int i = 0; i < 1500; ++i) tick();
  const Bytes answer = test::SerialDataFrame(0x583, kUpload);
  line.host.Inject(Bytes(answer.begin(), answer.begin() + 5));
  tick();
  line.host.Inject(Bytes(answer.begin() + 5, answer.end()));
  tick();
  EXPECT_EQ(fl->cq.cqDataQueue[h].ubStatus, CQ_STATE_DONE);
  EXPECT_EQ(fl->cq.cqDataQueue[h].ubRxData[0], kUpload[0]);
}

TEST_F(UartTest, DataReaderDiscardsEverythingWhileABlockIsOnTheLine) {
  // With this flag set even a correct, complete frame is discarded, and the reader returns 6 as it
  // does for input of the wrong length.
  fl->rec.ubMcFlag[0] |= MF0_BLOCK_ON_LINK;
  line.host.Inject(test::SerialDataFrame(0x583, kUpload));
  CanMsg msg;
  EXPECT_EQ(fl->uart.UartReadData(1, msg, 500), 6);
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_EQ(msg.udId, 0u);
}

TEST_F(UartTest, OutputQueueLengthIsReported) {
  // Built with false, this line passes bytes on only when pumped, so output stays queued and can
  // be counted: 256 written, 200 pumped, 56 left.
  MemorySerialLine slow(false);
  test::LoaderRig rig2;
  rig2.serial = &slow.host;
  auto& f = rig2.Make();
  ASSERT_EQ(f.uart.UartInitCom(1, 38400), 0);
  std::vector<std::uint8_t> block(256, 0x55);
  std::uint16_t crc = 0;
  ASSERT_EQ(f.uart.UartWriteData(1, block, 256, crc, 2, 0), 0);
  EXPECT_EQ(f.uart.UartWaitOutQueueEmpty(1), 256);
  slow.Pump(200);
  EXPECT_EQ(f.uart.UartWaitOutQueueEmpty(1), 56);
  slow.Pump();
  EXPECT_EQ(f.uart.UartWaitOutQueueEmpty(1), 0);
  EXPECT_EQ(slow.device.in.size(), 256u);
}

TEST_F(UartTest, InputBufferEmptyActsOnTheSelectedLink) {
  line.host.Inject(Bytes(700, 0xEE));
  EXPECT_EQ(fl->cq.CqInputBufferEmpty(), 0);
  EXPECT_EQ(Waiting(), 0u);

  line.host.Inject(Bytes(5, 0xEE));
  // With UDP selected the call succeeds but must leave the serial bytes alone; with no channel it
  // returns 1 and touches nothing either.
  fl->cq.ubCqDataChannel = CHANNEL_UDP;
  EXPECT_EQ(fl->cq.CqInputBufferEmpty(), 0);
  EXPECT_EQ(Waiting(), 5u);
  fl->cq.ubCqDataChannel = CHANNEL_NONE;
  EXPECT_EQ(fl->cq.CqInputBufferEmpty(), 1);
  EXPECT_EQ(Waiting(), 5u);
}

}  // namespace
}  // namespace fwl
