// Feeds arbitrary bytes to the serial readers through an in-memory port, one
// chunk per main tick, while requests of one node wait for answers.
//
// Input: byte 0 selects the receive format (bits 0..1: data frame, SDO mode 0,
// 1 or 2), bit 2 the block-on-line flag, bit 3 short reads; byte 1 is the node.
// Then chunks: a head byte (low 6 bits: chunk length, high 2 bits: extra time
// in steps of 700 ms) followed by the chunk's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/link_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fwl::test::LinkRig r;
  auto& fl = r.Make();
  const std::uint8_t config = data[0];
  const std::uint8_t node = data[1];
  r.OpenSerial(node);
  switch (config & 0x03) {
    case 1: fl.rec.ubMcFlag[0] |= fwl::MF0_SDO_FORMAT0; break;
    case 2: fl.rec.ubMcFlag1 |= fwl::MFX_SDO_FORMAT1; break;
    case 3: fl.rec.ubMcFlag[1] |= fwl::MF1_SDO_FORMAT2; break;
    default: break;
  }
  if (config & 0x04) fl.rec.ubMcFlag[0] |= fwl::MF0_BLOCK_ON_LINK;
  if (config & 0x08) r.line.host.shortReadBy = 1;
  const std::uint8_t type = (config & 0x03) == 0 ? fwl::CQ_TYPE_DATA : fwl::CQ_TYPE_SDO;

  auto request = [&](std::uint8_t n) {
    fwl::CqElement e;
    e.ubType = type;
    e.ubNode = n;
    e.uwComPort = 1;
    e.udTimeout = 200;
    e.ubMaxRetries = 2;
    e.ubSdoCommand = 0x40;
    e.ubFrameMode = static_cast<std::uint8_t>((config & 0x03) == 0 ? 0 : (config & 0x03) - 1);
    std::uint8_t h = 0;
    fl.cq.CqElementCreate(e, h);
  };
  request(node);
  request(node);

  std::size_t pos = 2;
  while (pos < size) {
    const std::uint8_t head = data[pos++];
    const std::size_t n = std::min<std::size_t>(head & 0x3F, size - pos);
    r.line.host.Inject(std::vector<std::uint8_t>(data + pos, data + pos + n));
    pos += n;
    fl.cq.udCqTimerCnt += 700u * (head >> 6);
    r.Tick();
    r.line.device.in.clear();
    for (std::uint8_t h = 0; h < fwl::kCqElementCount; ++h) {
      const auto& e = fl.cq.cqDataQueue[h];
      if (e.ubStatus > fwl::CQ_STATE_FAILED) std::abort();
      // A request counts as answered only through a good frame.
      if (e.ubStatus == fwl::CQ_STATE_DONE && e.ubRxError != 0) std::abort();
      if (e.ubStatus == fwl::CQ_STATE_DONE || e.ubStatus == fwl::CQ_STATE_FAILED) {
        fl.cq.CqElementPurge(h);
        request(node);
      }
    }
  }
  return 0;
}
