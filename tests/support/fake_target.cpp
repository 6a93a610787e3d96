/*
 * Plays the CPUs of a node in memory, so that requests change a flash image and get the answers a
 * loader would give. Serial requests arrive through the callbacks set by Attach, gateway datagrams
 * through GatewayStep, and both end in Answer, which logs the request, checks that it is heard,
 * applies an armed fault and then acts. While appVariant is set, Sdo alone replies; its switch
 * request clears the variant and opens the way for Answer. Block data takes two steps, an
 * announcement that notes the CPU and then the raw bytes, before a program request moves them into
 * flash.
 */
#include "support/fake_target.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "files/interpreter.h"
#include "link/crc.h"
#include "sequencer/block_cutting.h"

namespace fwl::test {
namespace {

// An answer with the request's code turned into `code`, echoing the CPU
// address (and the function), data zero.
Bytes Reply(std::uint8_t code, const Bytes& r) {
  Bytes a(8, 0);
  a[0] = code;
  a[1] = r[1];
  // In other requests byte 2 is no function code (0x22 has its read length there), so it stays
  // zero in the answer.
  if (r[0] == 0x40) a[2] = r[2];
  return a;
}
Bytes ReplyLe(std::uint8_t code, const Bytes& r, std::uint32_t v) {
  Bytes a = Reply(code, r);
  PutLe32(&a[4], v);
  return a;
}
// A refusal with a reason code in data 0.
Bytes Refusal(const Bytes& r, std::uint8_t reason) { return Bytes{0xEE, r[1], r[0], r[2], reason, 0, 0, 0}; }

}  // namespace

bool FakeCpu::HasApplication() const {
  return std::equal(flash.begin() + headerAddr, flash.begin() + headerAddr + 4, "QZ-U");
}
// Without the tag the result is all ones, as erased flash reads. Functions 0x11 and 0x12 read the
// header without this test, so they can differ from these two methods.
std::uint32_t FakeCpu::AppLength() const { return HasApplication() ? Le32(&flash[headerAddr + 8]) : 0xFFFFFFFF; }
std::uint32_t FakeCpu::AppRevision() const { return HasApplication() ? Le32(&flash[headerAddr + 12]) : 0xFFFFFFFF; }

// Segments go to their own addresses and must fit into flash; the rest of flash keeps its content.
// A failed ASSERT leaves only this method, so the caller runs on with flash unchanged.
void FakeCpu::Load(const fixtures::ImageLayout& layout) {
  ImgFileData img;
  auto bytes = fixtures::BuildImage(layout);
  ASSERT_GE(Interpreter::McycleReadFwLoadFile(bytes.data(), static_cast<std::uint32_t>(bytes.size()), img), 0);
  for (const auto& s : img.pSegData)
    if (SegmentType(s) >= 1 && SegmentType(s) <= 3) std::copy(s.pData.begin(), s.pData.end(), flash.begin() + s.udAddress);
}

void FakeCpu::SetTag(const std::string& tag) {
  // Cutting or zero-filling to four bytes replaces the whole old tag: "QZ" is stored as Q, Z, 0,
  // 0, and HasApplication turns false.
  std::string t = tag.substr(0, 4);
  t.resize(4, '\0');
  std::copy(t.begin(), t.end(), flash.begin() + headerAddr);
}

FakeCpu LoaderWithApplication(std::uint8_t address) {
  FakeCpu c;
  c.address = address;
  c.name = "DXCU-A";
  c.blockSize = 256;
  c.SetTag("QZ-U");
  c.SetHeaderCrc(0x12345678);
  c.SetAppLength(0x1000);
  c.SetAppRevision(100, 1);
  // With a fixed value here function 0x06 reports it whatever flash holds; a test that wants the
  // checksum calculated has to reset it.
  c.reportedCrc32 = 0x12345678;
  return c;
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::Silence: return "silence";
    case Fault::Garbage: return "garbage";
    case Fault::Corrupt: return "corrupt";
    case Fault::Foreign: return "foreign";
    case Fault::Refuse: return "refuse";
    case Fault::Vanish: return "vanish";
    case Fault::Ignore: return "ignore";
  }
  return "?";
}

FakeCpu* FakeTarget::Cpu(std::uint8_t addr) {
  // A vanished CPU keeps its entry, so a test can still look at its flash, but requests and blocks
  // find nobody.
  const auto it = cpus.find(addr);
  return it == cpus.end() || it->second.gone ? nullptr : &it->second;
}

bool FakeTarget::Heard(bool serial, std::uint32_t baud) const {
  if (!serial) return true;
  // The order matters: a running application hears 9600 whatever lineRate says. A lineRate of 0
  // means none is settled yet, and any rate in loaderRates will do.
  if (appVariant) return baud == 9600;
  if (lineRate != 0) return baud == lineRate;
  return loaderRates.count(baud) != 0;
}

std::optional<Bytes> FakeTarget::Answer(const Bytes& r, bool serial, std::uint32_t baud, Fault& applied,
                                        std::size_t& expectBlock) {
  applied = Fault::None;
  // Logged before any check, so a test also sees requests sent at a rate nobody hears.
  seen.push_back({r, baud, Heard(serial, baud), now});
  if (!seen.back().heard) return std::nullopt;
  if (appVariant) return std::nullopt;  // a running application takes no flash requests here
  FakeCpu* cp = Cpu(r[1]);
  if (cp == nullptr) return std::nullopt;
  FakeCpu& c = *cp;
  // A negative faultFn, faultParam or faultCpu matches anything. Code 0x40 with function 0x0B and
  // parameter 1 hits just the change to 19200. The fault stays armed after a hit.
  if (fault != Fault::None && r[0] == faultCode && (faultFn < 0 || (r[0] == 0x40 && r[2] == faultFn)) &&
      (faultParam < 0 || r[3] == faultParam) && (faultCpu < 0 || r[1] == faultCpu)) {
    applied = fault;
    if (fault == Fault::Vanish) {
      c.gone = true;
      return std::nullopt;
    }
    if (fault == Fault::Ignore) return std::nullopt;  // heard, but neither acted on nor answered
    // Vanish, Ignore and Refuse end before the request acts. The other faults fall through: the
    // request takes effect, and the transport then spoils or drops its answer.
    if (fault == Fault::Refuse) return Refusal(r, 9);
  }
  const std::uint32_t arg = Le32(&r[4]);
  switch (r[0]) {
    case 0x01:
      if (refuseResetOf == c.address) return Refusal(r, 1);
      resets.push_back(c.address);
      return Reply(0x81, r);
    case 0x03:
      if (serial) lineRate = 9600;
      return Reply(0x83, r);
    case 0x04:
      if (arg == 0x5000) c.updater = true;
      return Reply(0x84, r);
    case 0x20: {
      if (silentErase) return std::nullopt;
      // The length comes from an earlier function 0x0F. Flash is erased at once even when the
      // answer is delayed; only the reply waits for Pump.
      c.erased.emplace_back(arg, c.eraseLength);
      std::fill_n(c.flash.begin() + arg, c.eraseLength, 0xFF);
      if (eraseDelayTicks > 0) {
        later_.push_back({eraseDelayTicks, Reply(0xA0, r)});
        return std::nullopt;
      }
      return Reply(0xA0, r);
    }
    case 0x21: {
      ++c.programs;
      if (refusePrograms > 0) {
        --refusePrograms;
        return Refusal(r, 1);
      }
      const std::uint16_t len = Le16(&r[2]);
      // Programming can only clear bits, so a skipped erase shows: 0x5A over 0xFF gives 0x5A, but
      // 0xF0 over 0x0F gives 0x00.
      for (std::uint16_t i = 0; i < len; ++i) c.flash[arg + i] &= c.block.At(i);
      // The flip happens once, in the first programmed range that covers the address; later
      // programming is unaffected.
      if (flipAt && *flipAt >= arg && *flipAt < arg + len) {
        c.flash[*flipAt] ^= 0x01;
        flipAt.reset();
      }
      return Reply(0xA1, r);
    }
    case 0x22: {
      Bytes a = Reply(0xA2, r);
      // The name is served from the record, not from flash, in two words: "DXCU-A" reads as
      // "DXCU", then "-A" and two zeros.
      if (arg == c.infoAddr + 24 || arg == c.infoAddr + 28) {
        std::string text = arg == c.infoAddr + 24 ? c.name.substr(0, 4) : (c.name.size() > 4 ? c.name.substr(4) : "");
        text.resize(4, '\0');
        std::copy(text.begin(), text.end(), a.begin() + 4);
      } else {
        const std::size_t n = std::min<std::size_t>(r[2], 4);
        // A read that would pass the end of flash is answered with zero data, not refused.
        if (arg <= c.flash.size() && n <= c.flash.size() - arg) std::copy_n(c.flash.begin() + arg, n, a.begin() + 4);
      }
      return a;
    }
    case 0x30:
      c.block.Clear();
      return Reply(0xB0, r);
    case 0x31:
      c.block.Write4(Le16(&r[2]), &r[4]);
      return Reply(0xB1, r);
    case 0x33:
      expectBlock = Le16(&r[4]);
      // The raw bytes that follow name no CPU, so Block relies on this note.
      blockCpu_ = c.address;
      return Reply(0xB3, r);
    case 0x40:
      return Function(c, r, serial);
    case 0xF0: {
      // Needs a preceding 0x04 with 0x5000, and uses it up: a second 0xF0 gets no answer.
      if (silentUpdateStart || !c.updater) return std::nullopt;
      if (!updateKeepsOldLoader) {
        c.bootRevNo = Le16(&c.flash[0x20410]);
        c.bootRevIdx = Le16(&c.flash[0x20412]);
      }
      // Wiping the header removes the tag, so the CPU then counts as having no application.
      if (!keepApplicationOnUpdate) std::fill_n(c.flash.begin() + c.headerAddr, 32, 0xFF);
      c.updater = false;
      return Reply(0x01, r);
    }
    default:
      return Refusal(r, 1);
  }
}

std::optional<Bytes> FakeTarget::Function(FakeCpu& c, const Bytes& r, bool serial) {
  const std::uint32_t arg = Le32(&r[4]);
  switch (r[2]) {
    case 0x00: c.crcStart = arg; return Reply(0xC0, r);
    case 0x02:
    case 0x0D:
    case 0x0E: return Reply(0xC0, r);
    case 0x06:
      if (c.reportedCrc32) return ReplyLe(0xC0, r, *c.reportedCrc32);
      // Covers arg bytes from the start set by function 0x00; a nonzero crc32Skew makes the result
      // wrong on purpose.
      return ReplyLe(0xC0, r, CRC32calculationS(&c.flash[c.crcStart], arg) + static_cast<std::uint32_t>(crc32Skew));
    // Revision 100, index 1 gives 0x00640001, sent as 01 00 64 00.
    case 0x0A: return ReplyLe(0xC0, r, c.bootRevIdx | (std::uint32_t{c.bootRevNo} << 16));
    case 0x0B: {
      static constexpr std::uint32_t kRates[3] = {9600, 19200, 38400};
      if (r[3] > 2) return Refusal(r, 8);
      // refuseRates still grants parameter 0, which leaves 9600 as a fallback.
      if (refuseAllRates || (refuseRates && r[3] != 0)) return Refusal(r, 8);
      lastRate = r[3];
      if (serial) lineRate = kRates[r[3]];
      return Reply(0xC0, r);
    }
    case 0x0C: return ReplyLe(0xC0, r, c.block.Crc16(r[5]));
    case 0x0F: c.eraseLength = arg; return Reply(0xC0, r);
    case 0x10: {
      Bytes a = Reply(0xC0, r);
      // Just the high byte of the size is sent: 256 becomes 1 here.
      a[5] = static_cast<std::uint8_t>(c.blockSize >> 8);
      return a;
    }
    case 0x11: return ReplyLe(0xC0, r, Le32(&c.flash[c.headerAddr + 12]));
    case 0x12: return ReplyLe(0xC0, r, Le32(&c.flash[c.headerAddr + 8]));
    case 0x13: return ReplyLe(0xC0, r, Le32(&c.flash[c.headerAddr + 4]));
    case 0x14: return ReplyLe(0xC0, r, c.headerAddr);
    case 0x15: return ReplyLe(0xC0, r, c.infoAddr);
    default: return Refusal(r, 2);
  }
}

void FakeTarget::Block(const Bytes& b, bool serial, std::uint32_t baud) {
  FakeCpu* c = Cpu(blockCpu_);
  if (c == nullptr) return;
  c->block.buffer = b;
  const bool intact = serial ? blockOkRates.count(baud) != 0 : udpBlockOk;
  // One inverted byte is enough for the CRC-16 of function 0x0C to differ from the sender's.
  if (!intact && !c->block.buffer.empty()) c->block.buffer[0] ^= 0xFF;  // damaged on the way
}

std::optional<Bytes> FakeTarget::Sdo(int mode, const Bytes& d, bool serial, std::uint32_t baud) {
  if (!Heard(serial, baud) || !appVariant) return std::nullopt;
  sdo.push_back(d);
  const int index = d[1] | (d[2] << 8);
  const int v = *appVariant;
  // A negative mode comes from the gateway, where the index alone decides. On the serial line
  // variant 0 wants mode 2 and variant 3 mode 1, both with any index; the others want mode 0 and
  // their own index.
  const bool ours = mode < 0 ? index == (v == 1 ? 0x2100 : 0x2000)
                             : (v == 0 ? mode == 2 : v == 3 ? mode == 1 : mode == 0 && index == (v == 1 ? 0x2100 : 0x2000));
  if (!ours) return std::nullopt;
  // A read leaves the application running; any other matching request performs the switch.
  if (d[0] == 0x40) return Bytes{0x43, d[1], d[2], d[3], 0, 0, 0, 0};
  appVariant.reset();  // the switch hands over to the loader
  return Bytes{0x60, d[1], d[2], d[3], 0, 0, 0, 0};
}

void FakeTarget::Attach(ScriptedSerialPeer& peer, MemorySerialLine& line, std::uint16_t answerId) {
  line_ = &line;
  answerId_ = answerId;
  // The callbacks keep references to this object and the peer, so both must outlive their use. The
  // baud rate is read at each call, so a change by the host counts at once.
  peer.onRequest = [this, &peer](const Bytes& r) { return Handle(peer, r); };
  peer.onSdo = [this](int mode, const Bytes& d) { return Sdo(mode, d, true, line_->host.baud); };
  peer.onBlock = [this](const Bytes& b) { Block(b, true, line_->host.baud); };
}

std::optional<Bytes> FakeTarget::Handle(ScriptedSerialPeer& peer, const Bytes& r) {
  Fault f = Fault::None;
  std::size_t block = 0;
  auto a = Answer(r, true, line_->host.baud, f, block);
  // Set even when a fault spoils the answer, because the CPU did take the announcement.
  if (block) peer.expectRaw = block;
  if (!a) return std::nullopt;
  const auto frame = [&](std::uint16_t id) {
    Data8 d{};
    std::copy_n(a->begin(), 8, d.begin());
    return SerialDataFrame(id, d);
  };
  Bytes wire;
  switch (f) {
    case Fault::Silence: return std::nullopt;
    case Fault::Garbage: wire = Bytes{0x13, 0x37, 0xA5, 0x5A, 0xFF, 0x00, 0x42}; break;
    case Fault::Corrupt:
      wire = frame(answerId_);
      wire[5] ^= 0x10;
      break;
    case Fault::Foreign: wire = frame(static_cast<std::uint16_t>(answerId_ + 1)); break;
    default: return a;
  }
  line_->device.Write(wire.data(), wire.size());
  return std::nullopt;
}

void FakeTarget::Pump(ScriptedSerialPeer& peer) {
  for (auto& l : later_) --l.ticks;
  // One call is one tick. Answers leave in queue order, so a short delay waits behind a longer one
  // queued earlier.
  while (!later_.empty() && later_.front().ticks <= 0) {
    peer.SendData(later_.front().answer);
    later_.pop_front();
  }
}

void FakeTarget::GatewayStep(LinkRig& lr, std::uint8_t node) {
  auto& inbox = lr.GatewayInbox();
  while (!inbox.empty()) {
    const Bytes b = inbox.front().bytes;
    inbox.pop_front();
    // The block payload runs from byte 18 to two bytes before the end, so a shorter datagram would
    // give a reversed range.
    if (b.size() < 20) continue;
    const int type = b[5] | (b[6] << 8);
    if (type == QZ_TYPE_BLOCK) {
      Block(Bytes(b.begin() + 18, b.end() - 2), false, 0);
      continue;
    }
    if (b.size() != 31) continue;
    const Bytes d(b.begin() + 21, b.begin() + 29);
    Fault f = Fault::None;
    std::size_t block = 0;
    // The announced length goes unused here, since a block arrives as a datagram with its own
    // type.
    std::optional<Bytes> a = type == QZ_TYPE_SDO_REQUEST ? Sdo(-1, d, false, 0) : Answer(d, false, 0, f, block);
    if (!a) continue;
    Data8 out{};
    std::copy_n(a->begin(), 8, out.begin());
    const std::uint16_t answerType = type == QZ_TYPE_SDO_REQUEST ? QZ_TYPE_SDO_ANSWER : QZ_TYPE_DATA_ANSWER;
    Bytes frame = GatewayFrame(answerType, {50, 1, 168, 192}, {20, 1, 168, 192}, static_cast<std::uint16_t>(0x580 + node),
                               out);
    switch (f) {
      case Fault::Silence: continue;
      case Fault::Garbage: lr.ToPc(Bytes(31, 0xA5)); continue;
      case Fault::Corrupt: frame[24] ^= 0x10; break;
      // The frame itself is unchanged; only the sender's address is another.
      case Fault::Foreign: lr.ToPc(frame, "192.168.1.77"); continue;
      default: break;
    }
    lr.ToPc(frame);
  }
}

}  // namespace fwl::test
