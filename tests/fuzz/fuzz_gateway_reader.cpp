// Feeds arbitrary datagrams to the gateway reader through the in-memory
// network, one datagram per main tick, while requests of node 5 wait.
//
// Input: byte 0 bit 0 selects SDO answers (data answers otherwise). Then
// datagrams: a head byte (bit 7: sent from a foreign address; low 7 bits and
// the next byte: length, up to 600) followed by the datagram's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/link_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fwl::test::LinkRig r;
  auto& fl = r.Make();
  if (!r.OpenUdp(5)) std::abort();
  const bool sdo = (data[0] & 0x01) != 0;
  if (sdo) fl.rec.ubMcFlag[1] |= fwl::MF1_SDO_FORMAT2;

  auto request = [&] {
    fwl::CqElement e;
    e.ubType = sdo ? fwl::CQ_TYPE_SDO : fwl::CQ_TYPE_DATA;
    e.ubNode = 5;
    e.udTimeout = 100;
    e.ubMaxRetries = 2;
    e.ubSdoCommand = 0x40;
    std::uint8_t h = 0;
    fl.cq.CqElementCreate(e, h);
  };
  request();
  request();

  bool fromGateway = false;
  std::size_t pos = 1;
  while (pos + 2 <= size) {
    const std::uint8_t head = data[pos];
    const std::size_t want = (((head & 0x7F) << 8) | data[pos + 1]) % 601;
    pos += 2;
    const std::size_t n = std::min(want, size - pos);
    const bool foreign = (head & 0x80) != 0;
    fromGateway = fromGateway || !foreign;
    r.ToPc(std::vector<std::uint8_t>(data + pos, data + pos + n), foreign ? "192.168.1.66" : "192.168.1.50");
    pos += n;
    r.Tick();
    r.GatewayInbox().clear();
    for (std::uint8_t h = 0; h < fwl::kCqElementCount; ++h) {
      const auto& e = fl.cq.cqDataQueue[h];
      if (e.ubStatus > fwl::CQ_STATE_FAILED) std::abort();
      // Only the gateway itself can answer a request.
      if (e.ubStatus == fwl::CQ_STATE_DONE && !fromGateway) std::abort();
      if (e.ubStatus == fwl::CQ_STATE_DONE || e.ubStatus == fwl::CQ_STATE_FAILED) {
        fl.cq.CqElementPurge(h);
        request();
      }
    }
  }
  // Drain what is still waiting, a datagram per tick.
  for (int i = 0; i < 64; ++i) r.Tick();
  return 0;
}
