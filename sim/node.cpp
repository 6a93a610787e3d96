/*
 * Models a controller node made of one or more CPUs and answers the requests of a loading tool.
 * Node::create() builds the CPUs sorted by index, because the first one's mode decides the line
 * rates and whether SDO is read. flashRequest() and sdoRequest() consult the fault injector, check
 * mode and arguments, and return a Reply; changes that must wait for the answer to leave go into
 * Reply::after. Besides the CPUs, the node shares one fixed line rate and one expected data block.
 * Loading has an order: enter the loader, set the erase length, erase, fill the buffer, program.
 */
#include "sim/node.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "link/crc.h"

namespace fwl::sim {

// sdoRequest() compares a request with the row that the CPU's switchVariant selects. Command 0x2B
// carries two data bytes and 0x23 four, so the first row's value is matched on 16 bits and the
// others on 32.
const std::array<SwitchVariant, 4> kSwitchVariants = {{
    {0x000000A0, 0x2000, 0, 0x2B, 2},
    {0x000A0000, 0x2100, 0, 0x23, 0},
    {0x000A0000, 0x2000, 0, 0x23, 0},
    {0x000A0000, 0x2000, 0, 0x23, 1},
}};

const char* cpuModeName(CpuMode m) {
  switch (m) {
    case CpuMode::Application: return "application";
    case CpuMode::Loader: return "loader";
    case CpuMode::Updater: return "updater";
  }
  return "?";
}

const char* refusalName(Refusal r) {
  switch (r) {
    case Refusal::UnknownRequest: return "unknown request";
    case Refusal::UnknownFunction: return "unknown function";
    case Refusal::OutOfRange: return "address outside the memory";
    case Refusal::Protected: return "loader area is protected";
    case Refusal::TooLong: return "longer than the block buffer";
    case Refusal::WrongMode: return "not in this mode";
    case Refusal::Sequence: return "out of sequence";
    case Refusal::BadParameter: return "bad parameter";
    case Refusal::Injected: return "refused by fault injection";
  }
  return "?";
}

// ---------------------------------------------------------------- Cpu

bool Cpu::inFlash(std::uint64_t addr, std::uint64_t len) const {
  // The sum is made in 64 bits, so an address near 0xFFFFFFFF plus a length cannot wrap round and
  // pass. The end is exclusive: with base 0x1000 and 0x100 bytes of flash, address 0x10F0 fits
  // with length 0x10 but not with 0x11.
  std::uint64_t base = cfg.flashBase;
  return addr >= base && addr + len <= base + flash.size();
}

bool Cpu::touchesProtected(std::uint64_t addr, std::uint64_t len) const {
  if (cfg.protectedLength == 0 || len == 0) return false;
  std::uint64_t ps = cfg.protectedStart;
  std::uint64_t pe = ps + cfg.protectedLength;
  // Both ranges are half open, so one that ends exactly where the protected area begins does not
  // touch it: with protection from 0x1000, address 0x0F00 is free for length 0x100 and not for
  // 0x101.
  return addr < pe && addr + len > ps;
}

bool Cpu::headerTagValid() const {
  // The whole 32 bytes are required, not just the tag, because appLength() and appRevisionWord()
  // read at +8 and +12 with no range check of their own.
  if (!inFlash(cfg.appHeaderAddr, 32)) return false;
  return std::memcmp(at(cfg.appHeaderAddr), "QZ-U", 4) == 0;
}

std::uint32_t Cpu::appLength() const {
  // 0xFFFFFFFF is what erased flash reads as, so a missing application looks the same as an empty
  // field.
  if (!headerTagValid()) return 0xFFFFFFFFu;
  return le32(at(cfg.appHeaderAddr + 8));
}

std::uint32_t Cpu::headerCrc() const {
  // Unlike the length and the revision, this field is read even without a valid tag.
  if (!inFlash(cfg.appHeaderAddr, 32)) return 0xFFFFFFFFu;
  return le32(at(cfg.appHeaderAddr + 4));
}

std::uint32_t Cpu::appRevisionWord() const {
  if (!headerTagValid()) return 0xFFFFFFFFu;
  return le32(at(cfg.appHeaderAddr + 12));
}

// The checksum runs over the stored length counted from +8, so it covers the length field but
// neither the tag nor the checksum itself. The length comes from flash and may be anything, so it
// is range checked before the data is read. Each call reads the whole application.
bool Cpu::appValid() const {
  if (!headerTagValid()) return false;
  std::uint32_t len = appLength();
  std::uint64_t start = std::uint64_t{cfg.appHeaderAddr} + 8;
  if (!inFlash(start, len)) return false;
  return fwl::CRC32calculationS(at(static_cast<std::uint32_t>(start)), len) == headerCrc();
}

// ---------------------------------------------------------------- building

namespace {

// startInLoader counts when the node is built and after powerCycle(); startCpu() does not look at
// it.
CpuMode powerUpMode(const Cpu& c) {
  return (!c.cfg.startInLoader && c.appValid()) ? CpuMode::Application : CpuMode::Loader;
}

}  // namespace

Node::Node(const NodeConfig& cfg) : cfg_(cfg), faults_(cfg.faults, cfg.seed) {}

void writeSyntheticApp(Cpu& c, const Revision& rev, std::uint32_t length, std::uint32_t seed) {
  std::uint32_t h = c.cfg.appHeaderAddr;
  // The length counts from +8, so 24 is the least that covers the 32-byte header. If it is smaller
  // or does not fit the flash, nothing is written and no error is reported.
  if (length < 24 || !c.inFlash(std::uint64_t{h} + 8, length)) return;
  Rng rng(seed);
  std::uint8_t* p = c.at(h);
  std::memcpy(p, "QZ-U", 4);
  putLe32(p + 8, length);
  putLe16(p + 12, rev.index);
  putLe16(p + 14, rev.number);
  std::memset(p + 16, 0, 8);
  std::memcpy(p + 24, "SIMAPP\0\0", 8);
  // The filler ends at offset 8 + length and depends only on the seed, so the same configuration
  // gives the same bytes. The checksum is stored last because it covers everything from +8.
  for (std::uint32_t i = 32; i < 8 + length; ++i) p[i] = static_cast<std::uint8_t>(rng.next());
  putLe32(p + 4, fwl::CRC32calculationS(p + 8, length));
}

// Copies the segments of an image file into flash. On failure, earlier segments may already be
// written, so the caller must discard the CPU; Node::create() drops the whole node. A warning can
// be set although the result is true.
bool loadImageIntoCpu(Cpu& c, const std::vector<std::uint8_t>& file, std::string& error,
                      std::string& warning) {
  const std::uint8_t* p = file.data();
  std::size_t n = file.size();
  // The size is tested first because the magic, checksum and revision are all read from the first
  // 26 bytes.
  if (n < 26 || std::memcmp(p, "QZ-IMG0", 7) != 0 || p[7] < '0' || p[7] > '2') {
    error = "not an image file (magic)";
    return false;
  }
  // The stored checksum covers everything after itself, from +12 to the end, so a damaged file is
  // refused before any flash changes.
  if (fwl::CRC32calculationS(p + 12, static_cast<std::uint32_t>(n - 12)) != le32(p + 8)) {
    error = "image checksum does not match";
    return false;
  }
  Revision fileRev{le16(p + 14), le16(p + 12)};
  bool firstApp = true;
  std::size_t pos = 26;
  // The end marker takes 8 bytes and a segment header 12, so the marker is looked for before the
  // full header is required. Fewer than 8 bytes left also end the loop, without an error.
  while (n - pos >= 8) {
    std::uint32_t addr = le32(p + pos);
    std::uint32_t len = le32(p + pos + 4);
    if (addr == 0xFFFFFFFFu && len == 0xFFFFFFFFu) break;
    if (n - pos < 12) {
      error = "segment header cut short";
      return false;
    }
    std::uint32_t type = le32(p + pos + 8) >> 24;
    pos += 12;
    if (type < 1 || type > 3) continue;
    // len is compared with what is left rather than added to pos, so a huge length cannot overflow
    // the sum.
    if (len > n - pos) {
      error = "segment data runs past the end of the file";
      return false;
    }
    if (!c.inFlash(addr, len) || c.touchesProtected(addr, len)) {
      error = "segment at 0x" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", addr);
        return std::string(b);
      }() + " lies outside the CPU's application memory";
      return false;
    }
    std::uint8_t* dst = c.at(addr);
    // Bits can only go from 1 to 0, as in request 0x21, so where segments overlap the result is
    // the AND of both.
    for (std::uint32_t i = 0; i < len; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] & p[pos + i]);
    if (type == 1 && firstApp) {
      firstApp = false;
      // The revision occupies +12 to +15 of the header, hence the 16 bytes. Only the first segment
      // of type 1 is compared.
      if (addr == c.cfg.appHeaderAddr && len >= 16) {
        Revision hdr{le16(p + pos + 14), le16(p + pos + 12)};
        if (!(hdr == fileRev)) {
          char b[160];
          std::snprintf(b, sizeof b,
                        "application header holds revision P%04u-%02u at +12..15, the image file "
                        "P%04u-%02u; the node reports the header's",
                        hdr.number, hdr.index, fileRev.number, fileRev.index);
          warning = b;
        }
      }
    }
    pos += len;
  }
  return true;
}

std::unique_ptr<Node> Node::create(const NodeConfig& cfg, const std::string& baseDir,
                                   std::string& error) {
  if (!validateNodeConfig(cfg, error)) return nullptr;
  std::unique_ptr<Node> node(new Node(cfg));
  std::vector<CpuConfig> sorted = cfg.cpus;
  // Index 0 must come first, since cpus_.front() stands for it throughout the class.
  std::sort(sorted.begin(), sorted.end(),
            [](const CpuConfig& a, const CpuConfig& b) { return a.index < b.index; });
  for (const auto& cc : sorted) {
    Cpu c;
    c.cfg = cc;
    // Index 0 sits at address 0 whatever the node number is; the others add their index to it, so
    // index 2 on node 5 gets address 7.
    c.address = cc.index == 0 ? 0 : static_cast<std::uint8_t>(cfg.node + cc.index);
    c.bootRev = cc.bootRevision;
    c.flash.assign(cc.flashSize, 0xFF);
    // The loader's own area holds its code; the information block sits in it.
    if (cc.protectedLength > 0) {
      // The protected area is clipped to the flash. If the two do not overlap, ps is not below pe
      // and the loop does nothing.
      std::uint64_t ps = std::max<std::uint64_t>(cc.protectedStart, cc.flashBase);
      std::uint64_t pe = std::min<std::uint64_t>(std::uint64_t{cc.protectedStart} + cc.protectedLength,
                                                 std::uint64_t{cc.flashBase} + cc.flashSize);
      for (std::uint64_t a = ps; a < pe; ++a) c.flash[a - cc.flashBase] = 0x00;
    }
    // This must follow the fill above, which would zero a block lying in the protected area. A
    // name of 8 bytes or more fills its field with no terminating zero.
    std::uint8_t* info = c.at(cc.infoAddr);
    std::memset(info, 0, 32);
    std::memcpy(info, "QZ-INFO", 7);
    putLe16(info + 8, cc.bootRevision.index);
    putLe16(info + 10, cc.bootRevision.number);
    std::memcpy(info + 24, cc.name.data(), std::min<std::size_t>(cc.name.size(), 8));
    c.buffer.assign(cc.blockSize, 0xFF);
    if (cc.app.kind == AppSource::Kind::Synthetic) {
      writeSyntheticApp(c, cc.app.revision, cc.app.length, cc.app.fillSeed);
    } else if (cc.app.kind == AppSource::Kind::Image) {
      std::string path = cc.app.imagePath;
      if (!path.empty() && path[0] != '/' && !baseDir.empty()) path = baseDir + "/" + path;
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        error = "CPU " + cc.name + ": cannot open image " + path;
        return nullptr;
      }
      std::vector<std::uint8_t> bytes;
      char buf[65536];
      // The last chunk is usually short, which makes read() fail although bytes arrived; gcount()
      // keeps them. The limit is tested inside the loop so that a source without an end is stopped
      // too.
      while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + in.gcount());
        if (bytes.size() > (64u << 20)) {
          error = "CPU " + cc.name + ": image larger than 64 MiB";
          return nullptr;
        }
      }
      std::string err, warn;
      if (!loadImageIntoCpu(c, bytes, err, warn)) {
        error = "CPU " + cc.name + ": " + path + ": " + err;
        return nullptr;
      }
      if (!warn.empty()) node->notes_.push_back("CPU " + cc.name + ": " + warn);
    }
    // Decided last, because the result depends on the application that was just placed in flash.
    c.mode = powerUpMode(c);
    node->cpus_.push_back(std::move(c));
  }
  return node;
}

// ---------------------------------------------------------------- lookup & line

Cpu* Node::cpuByAddress(std::uint8_t address) {
  for (auto& c : cpus_)
    if (c.address == address) return &c;
  return nullptr;
}

Cpu* Node::cpuByIndex(std::uint8_t index) {
  for (auto& c : cpus_)
    if (c.cfg.index == index) return &c;
  return nullptr;
}

bool Node::lineAccepts(std::uint32_t baud) const {
  // A rate set by a request overrides the configured ones until CPU 0 restarts or the node is
  // power cycled.
  if (lineFixed_) return baud == *lineFixed_;
  const Cpu& c0 = cpus_.front();  // index 0 sorts first and always exists
  if (c0.mode == CpuMode::Application) return baud == c0.cfg.appBaud;
  return std::find(c0.cfg.loaderRates.begin(), c0.cfg.loaderRates.end(), baud) !=
         c0.cfg.loaderRates.end();
}

int Node::sdoFrameMode() const {
  const Cpu& c0 = cpus_.front();
  // -1 tells the caller that no SDO frames are read at the moment.
  if (c0.mode != CpuMode::Application || !c0.cfg.switchVariant) return -1;
  return kSwitchVariants[*c0.cfg.switchVariant].frameMode;
}

std::string Node::lineDescription() const {
  if (lineFixed_) return std::to_string(*lineFixed_);
  const Cpu& c0 = cpus_.front();
  if (c0.mode == CpuMode::Application) return std::to_string(c0.cfg.appBaud);
  std::string s;
  for (auto r : c0.cfg.loaderRates) s += (s.empty() ? "" : "/") + std::to_string(r);
  return s;
}

std::uint16_t Node::frameTimeoutMs() const {
  // The floor of 10 keeps a time1 of 0, which function 0x0E accepts, from giving a zero timeout.
  return std::max<std::uint16_t>(cpus_.front().time1, 10);
}

std::uint32_t Node::statusWord(const Cpu& c) {
  // The bits add up: a CPU put into the loader by request 0x03 with its application intact reports
  // 1 + 2 + 8 = 11. The last bit costs a checksum over the application on each call.
  std::uint32_t s = 0;
  if (c.mode != CpuMode::Application) s |= 1;
  if (c.fwLoad) s |= 2;
  if (c.mode == CpuMode::Updater) s |= 4;
  if (c.appValid()) s |= 8;
  return s;
}

// Restarts one CPU on request. Buffer and time settings survive, unlike in powerCycle(), but the
// erase length and checksum steps are dropped, so values given before the restart cannot be used
// after it.
void Node::startCpu(Cpu& c) {
  c.fwLoad = false;
  c.eraseLength.reset();
  c.crcStart.reset();
  c.crcPrepared = false;
  c.mode = c.appValid() ? CpuMode::Application : CpuMode::Loader;
  if (c.cfg.index == 0) lineFixed_.reset();
  if (block_ && &cpus_[block_->cpu] == &c) block_.reset();
}

void Node::powerCycle() {
  // A default Cpu supplies the initial times, so their values are defined in one place, the type
  // itself. Flash, loader revision and a pending vanish time are left alone.
  const Cpu fresh{};
  for (auto& c : cpus_) {
    c.fwLoad = false;
    c.eraseLength.reset();
    c.crcStart.reset();
    c.crcPrepared = false;
    std::fill(c.buffer.begin(), c.buffer.end(), 0xFF);
    c.time1 = fresh.time1;
    c.time4 = fresh.time4;
    c.time5 = fresh.time5;
    c.gatewayTimeout = fresh.gatewayTimeout;
    c.mode = powerUpMode(c);
  }
  lineFixed_.reset();
  block_.reset();
  ++powerCycles_;
}

std::optional<Reply> Node::requestFaults(const FaultSubject& s, SimClock::time_point now) {
  const RequestFaults rf = faults_.onRequest(s);
  // The first vanish fault sets the moment; later ones do not move it.
  if (rf.vanishMs && !vanishAt_) vanishAt_ = now + std::chrono::milliseconds(*rf.vanishMs);
  // A power cycle is handled before the vanish check and takes this request with it, so the caller
  // gets no answer to pass on.
  if (rf.powerCycle) {
    powerCycle();
    Reply r;
    r.fault = "powercycle";
    r.note = "power cycled: every CPU starts again";
    return r;
  }
  if (vanished(now)) {
    Reply r;
    r.fault = "vanish";
    r.note = "vanished: no answer from now on";
    return r;
  }
  return std::nullopt;
}

void Node::blockReceived(const std::uint8_t* p, std::size_t n) {
  if (!block_) return;
  Cpu& c = cpus_[block_->cpu];
  // A block of the wrong length is dropped, yet the expectation ends either way, so the sender
  // must announce it again with 0x33. A shorter block than the buffer leaves the rest as it was:
  // 256 bytes in a 512-byte buffer keep bytes 256 to 511.
  if (n == block_->length && n <= c.buffer.size()) std::memcpy(c.buffer.data(), p, n);
  block_.reset();
}

// ---------------------------------------------------------------- flash protocol

Reply Node::refuse(const Cpu* c, std::uint8_t code, std::uint8_t fn, Refusal why) {
  Reply r;
  r.silent = false;
  // -1 marks a refusal that belongs to no CPU; the frame itself can only carry 0 there.
  r.cpu = c ? c->address : -1;
  r.data = {kRefused, static_cast<std::uint8_t>(c ? c->address : 0), code, fn, 0, 0, 0, 0};
  // Bytes 4 to 7 carry the reason as a little-endian number, so the numeric values of Refusal are
  // part of the protocol.
  putLe32(r.data.data() + 4, static_cast<std::uint32_t>(why));
  r.note = std::string("refused: ") + refusalName(why);
  return r;
}

Reply Node::answer(const Cpu& c, std::uint8_t code, const Bytes8& req) {
  (void)req;
  Reply r;
  r.silent = false;
  r.cpu = c.address;
  r.data = {code, c.address, 0, 0, 0, 0, 0, 0};
  return r;
}

Reply Node::flashRequest(const Bytes8& req, bool serial, SimClock::time_point now) {
  (void)serial;
  if (vanished(now)) {
    Reply r;
    r.note = "vanished: not heard";
    return r;
  }
  std::uint8_t code = req[0];
  // Request 0x00 goes to address 0 whatever address byte it carries.
  Cpu* c = code == 0x00 ? cpuByAddress(0) : cpuByAddress(req[1]);
  // This precedes the fault injector, so a request to an absent address does not count towards a
  // fault.
  if (c == nullptr) {
    Reply r;
    r.note = "no CPU at address " + std::to_string(req[1]);
    return r;
  }
  std::uint8_t fn = code == 0x40 ? req[2] : 0;
  FaultSubject subject{code, code == 0x40 ? req[2] : -1, c->address, false};
  if (auto lost = requestFaults(subject, now)) return *lost;
  if (faults_.refuse(subject)) {
    Reply r = refuse(c, code, fn, Refusal::Injected);
    r.fault = "refuse";
    return r;
  }

  if (c->mode == CpuMode::Application) {
    // A running application answers only these requests and the loader revision, function 0x0A. To
    // do more, the tool must first send 0x03.
    bool heard = code == 0x00 || code == 0x01 || code == 0x02 || code == 0x03 ||
                 (code == 0x40 && req[2] == 0x0A);
    if (!heard) return refuse(c, code, fn, Refusal::WrongMode);
  }
  const std::uint8_t* d = req.data() + 4;
  switch (code) {
    case 0x00: {
      Reply r = answer(*c, 0x80, req);
      r.data[1] = 0;
      return r;
    }
    case 0x01: {
      Reply r = answer(*c, 0x81, req);
      // The restart waits until the answer has left, because it may also change the line rate the
      // answer is sent at. The captured pointer stays valid since cpus_ does not grow after
      // create().
      r.after = [this, c](SimClock::time_point) { startCpu(*c); };
      return r;
    }
    case 0x02: {
      Reply r = answer(*c, 0x82, req);
      putLe32(r.data.data() + 4, statusWord(*c));
      return r;
    }
    case 0x03: {
      Reply r = answer(*c, 0x83, req);
      r.after = [this, c](SimClock::time_point) {
        c->mode = CpuMode::Loader;
        // fwLoad is what unlocks erasing and programming outside the updater. A CPU that merely
        // powered up in the loader does not have it and refuses 0x20 and 0x21 with WrongMode.
        c->fwLoad = true;
        lineFixed_ = 9600;
      };
      return r;
    }
    case 0x04: {
      std::uint32_t entry = le32(d);
      Reply r = answer(*c, 0x84, req);
      r.after = [this, c, entry](SimClock::time_point) {
        // The updater's entry address selects that mode; any other address starts the application
        // if it is valid and otherwise changes nothing.
        if (entry == c->cfg.updateEntry) {
          c->mode = CpuMode::Updater;
        } else if (c->appValid()) {
          startCpu(*c);
        }
      };
      return r;
    }
    case 0x20: {
      std::uint32_t addr = le32(d);
      if (!c->fwLoad && c->mode != CpuMode::Updater) return refuse(c, code, 0, Refusal::WrongMode);
      // The length comes from function 0x0F and is not cleared by the erase, so several areas of
      // equal length need it only once.
      if (!c->eraseLength) return refuse(c, code, 0, Refusal::Sequence);
      std::uint32_t len = *c->eraseLength;
      if (!c->inFlash(addr, len)) return refuse(c, code, 0, Refusal::OutOfRange);
      if (c->touchesProtected(addr, len)) return refuse(c, code, 0, Refusal::Protected);
      std::memset(c->at(addr), 0xFF, len);
      return answer(*c, 0xA0, req);
    }
    case 0x21: {
      std::uint16_t len = le16(req.data() + 2);
      std::uint32_t addr = le32(d);
      if (!c->fwLoad && c->mode != CpuMode::Updater) return refuse(c, code, 0, Refusal::WrongMode);
      if (len == 0) return refuse(c, code, 0, Refusal::BadParameter);
      if (len > c->buffer.size()) return refuse(c, code, 0, Refusal::TooLong);
      if (!c->inFlash(addr, len)) return refuse(c, code, 0, Refusal::OutOfRange);
      if (c->touchesProtected(addr, len)) return refuse(c, code, 0, Refusal::Protected);
      if (faults_.failProgram(c->address, addr)) {
        Reply r = refuse(c, code, 0, Refusal::Injected);
        r.note = "refused: program failure injected";
        r.fault = "progfail";
        return r;
      }
      // Flash only clears bits: programming over unerased cells ANDs the data in.
      std::uint8_t* dst = c->at(addr);
      // A cell holding 0xF0 that is programmed with 0x3C ends up as 0x30.
      for (std::uint16_t i = 0; i < len; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] & c->buffer[i]);
      Reply r = answer(*c, 0xA1, req);
      // The bit number counts across the whole block: bit 19 is bit 3 of byte 2.
      if (auto bit = faults_.bitFlip(c->address, addr, len)) {
        // A cell that did not take its value: the answer still says OK.
        dst[*bit / 8] = static_cast<std::uint8_t>(dst[*bit / 8] ^ (1u << (*bit % 8)));
        char b[96];
        std::snprintf(b, sizeof b, "stored with bit %u of the byte at 0x%08X flipped", *bit % 8,
                      addr + *bit / 8);
        r.note = b;
        r.fault = "bitflip";
      }
      return r;
    }
    case 0x22: {
      std::uint8_t count = req[2];
      std::uint32_t addr = le32(d);
      if (count > 4) return refuse(c, code, 0, Refusal::BadParameter);
      // A count of 0 still has its address checked, as if one byte were read, and then returns
      // zero data.
      if (!c->inFlash(addr, count == 0 ? 1 : count)) return refuse(c, code, 0, Refusal::OutOfRange);
      Reply r = answer(*c, 0xA2, req);
      r.data[2] = count;
      std::memcpy(r.data.data() + 4, c->at(addr), count);
      return r;
    }
    case 0x30: {
      std::fill(c->buffer.begin(), c->buffer.end(), 0xFF);
      if (block_ && &cpus_[block_->cpu] == c) block_.reset();
      return answer(*c, 0xB0, req);
    }
    case 0x31: {
      std::size_t off;
      std::size_t n;
      const std::uint8_t* src;
      // The two forms differ in reach: the 8-bit one has a one-byte offset and a count of 1 to 4,
      // the other a 16-bit offset and a fixed four bytes.
      if (c->cfg.bufferWrite8) {
        off = req[2];
        n = req[3];
        src = req.data() + 4;
        if (n < 1 || n > 4) return refuse(c, code, 0, Refusal::BadParameter);
      } else {
        off = le16(req.data() + 2);
        n = 4;
        src = req.data() + 4;
      }
      if (off + n > c->buffer.size()) return refuse(c, code, 0, Refusal::OutOfRange);
      std::memcpy(c->buffer.data() + off, src, n);
      return answer(*c, 0xB1, req);
    }
    case 0x32: {
      std::size_t off = req[2];
      std::size_t n = req[3];
      // Unlike the write in 0x31, a count of 0 is accepted and returns no buffer bytes.
      if (n > 4) return refuse(c, code, 0, Refusal::BadParameter);
      if (off + n > c->buffer.size()) return refuse(c, code, 0, Refusal::OutOfRange);
      Reply r = answer(*c, 0xB2, req);
      r.data[2] = req[2];
      r.data[3] = req[3];
      std::memcpy(r.data.data() + 4, c->buffer.data() + off, n);
      return r;
    }
    case 0x33: {
      std::uint16_t number = le16(req.data() + 2);
      std::uint16_t len = le16(req.data() + 4);
      if (len == 0) return refuse(c, code, 0, Refusal::BadParameter);
      if (len > c->buffer.size()) return refuse(c, code, 0, Refusal::TooLong);
      Reply r = answer(*c, 0xB3, req);
      std::size_t idx = static_cast<std::size_t>(c - cpus_.data());
      // The block is expected only once the answer has left, and its deadline is counted from that
      // moment: with a time4 of 500 it is 500 ms after sending.
      r.after = [this, idx, number, len](SimClock::time_point sent) {
        const Cpu& cc = cpus_[idx];
        block_ = BlockExpect{idx, len, number, sent + std::chrono::milliseconds(cc.time4), cc.time5};
      };
      return r;
    }
    case 0x40:
      return functionRequest(*c, req);
    case 0x70: {
      c->gatewayTimeout = le16(d);
      return answer(*c, 0xF0, req);
    }
    case 0xF0: {
      if (c->mode != CpuMode::Updater) return refuse(c, code, 0, Refusal::WrongMode);
      std::uint32_t src = c->cfg.updateSource + 0x410;
      Revision staged{le16(c->at(src)), le16(c->at(src + 2))};
      // Erased flash reads as 0xFFFF in both halves, which means that no loader has been staged.
      if (staged.number == 0xFFFF && staged.index == 0xFFFF)
        return refuse(c, code, 0, Refusal::Sequence);
      Reply r = answer(*c, 0x01, req);
      r.after = [c, staged](SimClock::time_point) {
        // The updater copies the staged loader into place and leaves the
        // application area empty (the staged copy itself stays readable).
        c->bootRev = staged;
        // With the staged copy above the header, everything in between goes;
        // otherwise only the header, which is enough to leave no application.
        std::uint64_t from = c->cfg.appHeaderAddr;
        std::uint64_t to = c->cfg.updateSource > from ? c->cfg.updateSource : from + 32;
        to = std::min<std::uint64_t>(to, std::uint64_t{c->cfg.flashBase} + c->flash.size());
        for (std::uint64_t a = from; a < to; ++a) {
          // Testing byte by byte lets the erase pass over a protected area inside the range.
          if (!c->touchesProtected(a, 1)) c->flash[a - c->cfg.flashBase] = 0xFF;
        }
        c->mode = CpuMode::Loader;
        c->fwLoad = true;
      };
      return r;
    }
    default:
      return refuse(c, code, 0, Refusal::UnknownRequest);
  }
}

Reply Node::functionRequest(Cpu& c, const Bytes8& req) {
  std::uint8_t fn = req[2];
  std::uint8_t param = req[3];
  const std::uint8_t* d = req.data() + 4;
  // The answer repeats function and parameter, so cases that only store a setting can return it
  // unchanged.
  Reply r = answer(c, 0xC0, req);
  r.data[2] = fn;
  r.data[3] = param;
  std::uint8_t* out = r.data.data() + 4;
  switch (fn) {
    case 0x00:
      c.crcStart = le32(d);
      // A new start address voids the preparation, so function 0x02 must come again before 0x06.
      // The order is 0x00, 0x02, 0x06; after that 0x06 may be repeated with other lengths.
      c.crcPrepared = false;
      return r;
    case 0x02:
      if (!c.crcStart) return refuse(&c, 0x40, fn, Refusal::Sequence);
      c.crcPrepared = true;
      return r;
    case 0x06: {
      if (!c.crcStart || !c.crcPrepared) return refuse(&c, 0x40, fn, Refusal::Sequence);
      std::uint32_t len = le32(d);
      if (!c.inFlash(*c.crcStart, len)) return refuse(&c, 0x40, fn, Refusal::OutOfRange);
      putLe32(out, len == 0 ? 0 : fwl::CRC32calculationS(c.at(*c.crcStart), len));
      return r;
    }
    case 0x0A:
      putLe16(out, c.bootRev.index);
      putLe16(out + 2, c.bootRev.number);
      return r;
    case 0x0B: {
      static const std::uint32_t rates[3] = {9600, 19200, 38400};
      if (param > 2) return refuse(&c, 0x40, fn, Refusal::BadParameter);
      std::uint32_t rate = rates[param];
      // The new rate applies after the answer, which still leaves at the rate the request came in
      // on.
      r.after = [this, rate](SimClock::time_point) { lineFixed_ = rate; };
      return r;
    }
    case 0x0C: {
      // Only the high byte of the length is used, so it counts in steps of 256: bytes 00 02 give
      // 512.
      std::size_t n = std::size_t{d[1]} * 256;
      if (n > c.buffer.size()) return refuse(&c, 0x40, fn, Refusal::TooLong);
      std::uint16_t crc = n == 0 ? 0 : fwl::CRC16calculation(c.buffer.data(), static_cast<std::uint32_t>(n));
      putLe16(out, crc);
      return r;
    }
    case 0x0D:
      c.time4 = le16(d);
      c.time5 = le16(d + 2);
      return r;
    case 0x0E:
      // Only the time1 of CPU 0 affects frameTimeoutMs().
      c.time1 = le16(d);
      return r;
    case 0x0F:
      c.eraseLength = le32(d);
      return r;
    case 0x10:
      // Setting the high byte alone forms a little-endian length: a block size of 512 stores 2
      // there and reads back as 0x0200.
      out[1] = static_cast<std::uint8_t>(c.cfg.blockSize / 256);
      return r;
    case 0x11:
      putLe32(out, c.appRevisionWord());
      return r;
    case 0x12:
      putLe32(out, c.appLength());
      return r;
    case 0x13:
      putLe32(out, c.headerCrc());
      return r;
    case 0x14:
      putLe32(out, c.cfg.appHeaderAddr);
      return r;
    case 0x15:
      putLe32(out, c.cfg.infoAddr);
      return r;
    default:
      return refuse(&c, 0x40, fn, Refusal::UnknownFunction);
  }
}

// ---------------------------------------------------------------- SDO

Reply Node::sdoRequest(const Bytes8& req, int frameMode, SimClock::time_point now) {
  Reply r;
  if (vanished(now)) {
    r.note = "vanished: not heard";
    return r;
  }
  // Faults are consulted before it is known whether an application will read the frame, so ignored
  // SDO requests count towards them too.
  if (auto lost = requestFaults(FaultSubject{req[0], -1, 0, true}, now)) return *lost;
  Cpu& c0 = cpus_.front();
  if (c0.mode != CpuMode::Application || !c0.cfg.switchVariant) {
    r.note = "ignored: no application that speaks SDO";
    return r;
  }
  const SwitchVariant& v = kSwitchVariants[*c0.cfg.switchVariant];
  // A negative frameMode skips this test, for callers whose link has no SDO frame mode.
  if (frameMode >= 0 && frameMode != v.frameMode) {
    r.note = "ignored: the application reads SDO frame mode " + std::to_string(v.frameMode);
    return r;
  }
  std::uint8_t cmd = req[0];
  std::uint16_t index = le16(req.data() + 1);
  std::uint8_t sub = req[3];
  r.silent = false;
  r.cpu = 0;
  r.data = {0, req[1], req[2], sub, 0, 0, 0, 0};
  // Changes the shared reply in place and returns a copy, so index and subindex are still echoed
  // in an abort.
  auto abort = [&](std::uint32_t code, const char* why) {
    r.data[0] = 0x80;
    putLe32(r.data.data() + 4, code);
    r.note = std::string("abort: ") + why;
    return r;
  };
  if (index != v.index) return abort(kSdoAbortNoObject, "no such object");
  if (sub != v.subindex) return abort(kSdoAbortNoSubindex, "no such subindex");
  // A read is answered with four zero data bytes; the mode does not change.
  if (cmd == 0x40) {
    r.data[0] = 0x43;
    return r;
  }
  std::uint32_t size;
  switch (cmd) {
    case 0x23: size = 4; break;
    case 0x27: size = 3; break;
    case 0x2B: size = 2; break;
    case 0x2F: size = 1; break;
    default: return abort(kSdoAbortCommand, "unknown command");
  }
  if (cmd != v.command) return abort(kSdoAbortLength, "wrong data length");
  // Only the bytes the command carries are compared: size 2 gives the mask 0xFFFF. Size 4 is
  // handled apart because shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  if ((le32(req.data() + 4) & mask) != (v.value & mask)) return abort(kSdoAbortValue, "wrong value");
  r.data[0] = 0x60;
  r.note = "switch to the loader";
  r.after = [this](SimClock::time_point) {
    Cpu& cpu = cpus_.front();
    cpu.mode = CpuMode::Loader;
    // With fwLoad off, erasing and programming stay refused until the tool sends request 0x03.
    cpu.fwLoad = false;
    // A loader the application hands over to starts at 9600, whatever rates it
    // listens at after power-up; a reset brings those back.
    lineFixed_ = 9600;
  };
  return r;
}

}  // namespace fwl::sim
