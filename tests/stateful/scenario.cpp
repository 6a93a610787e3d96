/*
 * Builds the world of one random session from a seed: a simulated node's CPUs, what each holds at
 * the start, and a directory of firmware files to open. MakeScenario draws the CPUs first, has
 * CpuImages make a labelled set of images for each, then combines those into containers and
 * single-image files. Each written file is recorded with the segments parsed back from its image
 * bytes, so a check can compare memory with what was really built. The draws come from Random in a
 * fixed order, so one added, removed or moved draw changes what an old seed produces after that
 * point.
 */
#include "tests/stateful/scenario.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "sim/fixtures/image_writer.h"

namespace fwl::stateful {

namespace fx = fwl::fixtures;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- Random

std::uint64_t Random::next() {
  // SplitMix64: the state only steps by a fixed odd constant and the lines below scramble a copy
  // of it, so any seed, zero included, gives a usable sequence.
  std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Both ends are included: range(0, 3) can return 0, 1, 2 or 3. When hi <= lo it returns lo without
// drawing, so such a call leaves the sequence where it was.
std::uint64_t Random::range(std::uint64_t lo, std::uint64_t hi) {
  if (hi <= lo) return lo;
  return lo + next() % (hi - lo + 1);
}

// The top 53 bits, which a double holds exactly, times 2^-53 give a value from 0 up to but not
// including 1. So p = 1.0 always holds and p = 0 never does, and either way one draw is used up.
bool Random::chance(double p) { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0) < p; }

// ---------------------------------------------------------------- reading images back

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

// Walks the segments behind the 26-byte file header. Each has a 12-byte head of little-endian
// words: address, length, and a word whose top byte is the type. Returns nullopt when the header,
// a segment head or its data is cut short; fewer than 8 bytes left over simply end the walk.
std::optional<std::vector<PoolSegment>> DataSegments(const std::vector<std::uint8_t>& image) {
  if (image.size() < 26) return std::nullopt;
  std::vector<PoolSegment> out;
  std::size_t pos = 26;
  // pos never passes image.size(), because each advance is preceded by a check that enough bytes
  // remain. That keeps the unsigned subtractions here and below from wrapping.
  while (image.size() - pos >= 8) {
    const std::uint32_t addr = Le32(&image[pos]);
    const std::uint32_t len = Le32(&image[pos + 4]);
    // The end mark needs only the address and length words, so it is tested before the 12 bytes of
    // a full head are required.
    if (addr == 0xFFFFFFFFu && len == 0xFFFFFFFFu) break;
    if (image.size() - pos < 12) return std::nullopt;
    const std::uint32_t type = Le32(&image[pos + 8]) >> 24;
    pos += 12;
    // Other types carry no data in the file; their length describes something else, such as the
    // size of an erase range. Only the head is stepped over, and adding len here would lose the
    // following segments.
    if (type < 1 || type > 3) continue;
    // Compared by subtraction, since pos + len could wrap for a huge length where size_t has 32
    // bits.
    if (len > image.size() - pos) return std::nullopt;
    PoolSegment s;
    s.address = addr;
    s.type = static_cast<std::uint8_t>(type);
    s.data.assign(image.begin() + static_cast<std::ptrdiff_t>(pos),
                  image.begin() + static_cast<std::ptrdiff_t>(pos + len));
    out.push_back(std::move(s));
    pos += len;
  }
  return out;
}

// Only the first eight characters of the names count, and the first match wins. The pointer refers
// into images and is good only while that vector is unchanged; nullptr means the file has nothing
// for this CPU.
const PoolImage* PoolFile::imageFor(const std::string& cpu) const {
  for (const auto& i : images)
    if (i.cpu.substr(0, 8) == cpu.substr(0, 8)) return &i;
  return nullptr;
}

bool PoolFile::hasBootUpdate() const {
  return std::any_of(images.begin(), images.end(), [](const PoolImage& i) { return i.kind == 1; });
}

// Compares the whole name, unlike PoolFile::imageFor, which stops after eight characters.
const sim::CpuConfig* Scenario::cpuNamed(const std::string& name) const {
  for (const auto& c : node.cpus)
    if (c.name == name) return &c;
  return nullptr;
}

// ---------------------------------------------------------------- building

namespace {

constexpr std::uint32_t kAppAddr = 0x8000;

// A value already on a multiple of unit stays as it is: RoundUp(0x8258, 1024) gives 0x8400, and
// RoundUp(0x8400, 1024) gives 0x8400 again. unit must not be zero.
std::uint32_t RoundUp(std::uint32_t v, std::uint32_t unit) { return (v + unit - 1) / unit * unit; }

struct Built {
  PoolImage image;
  std::vector<std::uint8_t> bytes;
};

Built Finish(const fx::ImageLayout& layout, const std::string& label, std::uint8_t kind) {
  Built b;
  b.bytes = fx::BuildImage(layout);
  b.image.cpu = layout.cpu;
  b.image.label = label;
  b.image.kind = kind;
  b.image.revNumber = layout.revNumber;
  b.image.revIndex = layout.revIndex;
  b.image.bootRevNumber = layout.bootRevNumber;
  b.image.bootRevIndex = layout.bootRevIndex;
  // Taken from the finished bytes and not from the layout, so anything BuildImage fills into the
  // data is part of what is expected in memory.
  b.image.segments = DataSegments(b.bytes).value_or(std::vector<PoolSegment>{});
  return b;
}

// The images of one CPU: builds A and B share a revision, X carries every
// segment type, T two type-2 segments, L a type-3 segment in front of the
// application, E type-1 data the header's length does not cover, V and U user
// data (in a type-1 and in a type-3 segment), and the bootloader update.
std::vector<Built> CpuImages(Random& rnd, const sim::CpuConfig& cpu) {
  std::vector<Built> out;
  // The other images count up from this number: with 40 here, A and B get 40, X 41, T 42, L 43, BU
  // 44 and E 45. The revision therefore tells these apart, except A from B.
  const auto rev = static_cast<std::uint16_t>(rnd.range(1, 999));
  const auto idx = static_cast<std::uint16_t>(rnd.range(0, 99));
  const auto seedA = static_cast<std::uint32_t>(rnd.next());
  fx::SampleOptions a;
  a.appBytes = static_cast<std::uint32_t>(rnd.range(600, 5000));
  a.seed = seedA;
  out.push_back(Finish(fx::ApplicationImage(cpu.name, rev, idx, a), "A", 0));

  // Starting from a copy of A's options leaves B with A's length about half the time, so the two
  // may differ in content alone, with neither revision nor size to tell them apart.
  fx::SampleOptions b = a;
  b.seed = seedA + 1;
  if (rnd.chance(0.5)) b.appBytes = static_cast<std::uint32_t>(rnd.range(600, 5000));
  out.push_back(Finish(fx::ApplicationImage(cpu.name, rev, idx, b), "B", 0));

  fx::SampleOptions x = fx::EveryType(a);
  x.seed = static_cast<std::uint32_t>(rnd.next());
  x.appBytes = static_cast<std::uint32_t>(rnd.range(300, 3000));
  out.push_back(Finish(fx::ApplicationImage(cpu.name, static_cast<std::uint16_t>(rev + 1), idx, x), "X", 0));

  {
    fx::ImageLayout t;
    t.kind = fx::ImageKind::Application;
    t.cpu = cpu.name;
    t.revNumber = static_cast<std::uint16_t>(rev + 2);
    t.revIndex = idx;
    const auto n = static_cast<std::uint32_t>(rnd.range(300, 3000));
    // Each extended segment starts at or after the rounded-up end of the one before, so they
    // cannot overlap. With n = 600 the data ends at 0x8258 and e1 is 0x8400 to 0x8700; with e1 =
    // 0x8400 and n1 = 300 the end 0x852C rounds up to 0x8600 for e2.
    const std::uint32_t e1 = RoundUp(kAppAddr + n, 1024) + static_cast<std::uint32_t>(rnd.range(0, 3) * 256);
    const auto n1 = static_cast<std::uint32_t>(rnd.range(16, 700));
    const std::uint32_t e2 = RoundUp(e1 + n1, 256) + static_cast<std::uint32_t>(rnd.range(0, 2) * 256);
    const auto n2 = static_cast<std::uint32_t>(rnd.range(16, 700));
    const auto s = static_cast<std::uint32_t>(rnd.next());
    // The erase length runs from kAppAddr to the end of the last segment in whole 4096-byte units,
    // so every segment written lies inside it.
    t.segments = {fx::EraseRange(kAppAddr, RoundUp(e2 + n2 - kAppAddr, 4096)),
                  fx::ApplicationData(kAppAddr, fx::Pattern(n, s)), fx::ExtendedData(e1, fx::Pattern(n1, s + 1)),
                  fx::ExtendedData(e2, fx::Pattern(n2, s + 2))};
    out.push_back(Finish(t, "T", 0));
  }
  {
    fx::ImageLayout l;
    l.kind = fx::ImageKind::Application;
    l.cpu = cpu.name;
    l.revNumber = static_cast<std::uint16_t>(rev + 3);
    l.revIndex = idx;
    // At most 1500 bytes from 0x6000 end at 0x65DC, well below the application at 0x8000.
    const auto n3 = static_cast<std::uint32_t>(rnd.range(64, 1500));
    const auto n = static_cast<std::uint32_t>(rnd.range(300, 3000));
    const auto s = static_cast<std::uint32_t>(rnd.next());
    l.segments = {fx::EraseRange(0x6000, RoundUp(kAppAddr + n - 0x6000, 4096)), fx::CheckedData(0x6000, fx::Pattern(n3, s)),
                  fx::ApplicationData(kAppAddr, fx::Pattern(n, s + 1))};
    out.push_back(Finish(l, "L", 0));
  }
  {
    // E: the header's length covers only part of the application data: the
    // first segment runs on past it, and a second type-1 segment follows.
    fx::ImageLayout e;
    e.kind = fx::ImageKind::Application;
    e.cpu = cpu.name;
    e.revNumber = static_cast<std::uint16_t>(rev + 5);
    e.revIndex = idx;
    // Switched off because the header is written by hand below, with a length shorter than the
    // segment.
    e.fillApplicationHeader = false;
    const auto n = static_cast<std::uint32_t>(rnd.range(300, 3000));
    const auto tail = static_cast<std::uint32_t>(rnd.range(4, 200));
    const auto n2 = static_cast<std::uint32_t>(rnd.range(16, 700));
    const auto s = static_cast<std::uint32_t>(rnd.next());
    std::vector<std::uint8_t> d = fx::Pattern(n, s);
    // The length counts from offset 8, behind the tag and the CRC. With n = 300 and tail = 200 it
    // is 92, so bytes 8 to 99 are covered and the last 200 are not. The smallest possible value is
    // that same 92, so the length and revision fields up to offset 15 are always covered.
    const std::uint32_t covered = n - 8 - tail;
    std::memcpy(d.data(), "QZ-U", 4);
    for (int k = 0; k < 4; ++k) d[8 + k] = static_cast<std::uint8_t>(covered >> (8 * k));
    d[12] = static_cast<std::uint8_t>(idx);
    d[13] = static_cast<std::uint8_t>(idx >> 8);
    d[14] = static_cast<std::uint8_t>(e.revNumber);
    d[15] = static_cast<std::uint8_t>(e.revNumber >> 8);
    // Must come after the length and revision are stored, as both lie in the range it sums; the
    // CRC field itself at offset 4 lies outside.
    const std::uint32_t crc = fx::Crc32(d.data() + 8, covered);
    for (int k = 0; k < 4; ++k) d[4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
    const std::uint32_t second = RoundUp(kAppAddr + n, 256) + static_cast<std::uint32_t>(rnd.range(0, 2) * 256);
    e.segments = {fx::EraseRange(kAppAddr, RoundUp(second + n2 - kAppAddr, 4096)), fx::ApplicationData(kAppAddr, d),
                  fx::ApplicationData(second, fx::Pattern(n2, s + 1))};
    out.push_back(Finish(e, "E", 0));
  }
  {
    // V: user data in a type-1 segment that carries its CRC-32 in its last four bytes.
    fx::SampleOptions u;
    u.appAddress = 0x18000;
    u.appBytes = static_cast<std::uint32_t>(rnd.range(64, 2000));
    u.seed = static_cast<std::uint32_t>(rnd.next());
    fx::ImageLayout v = fx::UserDataImage(cpu.name, 0, 0, u);
    for (auto& seg : v.segments)
      if (seg.type == fx::kSegChecked) seg.type = fx::kSegApplication;
    out.push_back(Finish(v, "V", 2));
  }
  {
    fx::SampleOptions u;
    u.appAddress = 0x18000;  // clear of the application, which it leaves as it is
    u.appBytes = static_cast<std::uint32_t>(rnd.range(64, 2000));
    u.seed = static_cast<std::uint32_t>(rnd.next());
    // Mostly revision 0/0; otherwise the user data carries the same revision as applications A and
    // B.
    const bool zero = rnd.chance(0.7);
    out.push_back(Finish(fx::UserDataImage(cpu.name, zero ? 0 : rev, zero ? 0 : idx, u), "U", 2));
  }
  {
    // The updater as the application at the header address, the new loader in
    // the segment at 0x20000 (its revision at +0x410), one erase range over both.
    fx::ImageLayout bu;
    bu.kind = fx::ImageKind::BootloaderUpdate;
    bu.cpu = cpu.name;
    bu.revNumber = static_cast<std::uint16_t>(rev + 4);
    bu.revIndex = idx;
    // Adding 0 to 2 gives the same or a higher number than the CPU's loader has. The index is
    // drawn independently, so with an equal number the update may be newer, older or identical by
    // revision.
    bu.bootRevNumber = static_cast<std::uint16_t>(cpu.bootRevision.number + rnd.range(0, 2));
    bu.bootRevIndex = static_cast<std::uint16_t>(rnd.range(0, 9));
    const auto n = static_cast<std::uint32_t>(rnd.range(300, 2000));
    // 1044 is 0x410 + 4, the least that holds the four bytes of revision at +0x410.
    const auto m = static_cast<std::uint32_t>(rnd.range(1044, 3000));
    const auto s = static_cast<std::uint32_t>(rnd.next());
    bu.segments = {fx::EraseRange(kAppAddr, RoundUp(fx::kBootRevisionSegment + m - kAppAddr, 4096)),
                   fx::ApplicationData(kAppAddr, fx::Pattern(n, s)),
                   fx::ApplicationData(fx::kBootRevisionSegment, fx::Pattern(m, s + 1))};
    out.push_back(Finish(bu, "BU", 1));
  }
  return out;
}

// Returns a reference into images, which must not be empty: an unknown label falls back to the
// first image.
const Built& Label(const std::vector<Built>& images, const std::string& label) {
  for (const auto& b : images)
    if (b.image.label == label) return b;
  return images.front();
}

}  // namespace

// On failure returns false with error set and may leave a partly filled directory; s.dir is
// already set by then, so RemoveScenario can clear it.
bool MakeScenario(std::uint64_t seed, const std::string& base, Scenario& s, std::string& error) {
  Random rnd(seed);
  s = Scenario{};
  s.seed = seed;
  s.level = rnd.chance(0.25) ? 9 : 0;

  sim::NodeConfig& n = s.node;
  n.node = static_cast<std::uint8_t>(rnd.pick(std::vector<int>{0, 3, 17, 120, 250}));
  n.seed = seed;
  struct Slot {
    std::uint8_t index;
    const char* name;
    double p;
  };
  for (const Slot& slot : {Slot{0, "DXCU-A", 1.0}, Slot{1, "DXCU-B", 0.6}, Slot{2, "DXCU-D", 0.15},
                           Slot{3, "DXCU-C", 0.35}}) {
    // The first slot has p = 1.0 and always passes, so the node has at least one CPU. The size() -
    // 1 ranges further down rely on that.
    if (!rnd.chance(slot.p)) continue;
    sim::CpuConfig c;
    c.index = slot.index;
    c.name = slot.name;
    c.blockSize = static_cast<std::uint32_t>(rnd.pick(std::vector<int>{256, 512, 1024}));
    if (rnd.chance(0.75)) c.switchVariant = static_cast<std::uint8_t>(rnd.range(0, 3));
    c.startInLoader = rnd.chance(0.3);
    c.appBaud = rnd.chance(0.8) ? 9600 : 19200;
    // Every list contains 9600, so a loader always has that rate.
    c.loaderRates = rnd.pick(std::vector<std::vector<std::uint32_t>>{
        {9600, 19200, 38400}, {9600, 19200, 38400}, {9600, 19200}, {9600}, {9600, 38400}});
    c.bufferWrite8 = false;  // the tool writes the buffer in the 16-bit offset form only
    // Initialisers in braces are evaluated left to right, which fixes the order of the two draws;
    // as plain function arguments their order would be up to the compiler.
    c.bootRevision = {static_cast<std::uint16_t>(rnd.range(100, 120)), static_cast<std::uint16_t>(rnd.range(0, 9))};
    n.cpus.push_back(c);
  }

  // The process id keeps test processes running at the same time with the same seed out of each
  // other's files.
  s.dir = (fs::path(base) / ("fwl-stateful-" + std::to_string(::getpid()) + "-" + std::to_string(seed))).string();
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  fs::create_directories(s.dir, ec);
  // Tells only of create_directories, which resets ec; a failed removal of leftovers is not
  // reported here.
  if (ec) {
    error = s.dir + ": " + ec.message();
    return false;
  }

  std::vector<std::vector<Built>> perCpu;
  for (std::size_t i = 0; i < n.cpus.size(); ++i) {
    sim::CpuConfig& c = n.cpus[i];
    perCpu.push_back(CpuImages(rnd, c));
    // What the CPU holds at the start.
    const std::uint64_t start = rnd.range(0, 9);
    // Of ten equally likely values, 0 to 2 leave the CPU empty, 3 to 5 give it a synthetic
    // application, 6 and 7 preload image A, and 8 and 9 preload image B.
    if (start < 3) {
      c.app.kind = sim::AppSource::Kind::Empty;
    } else if (start < 6) {
      c.app.kind = sim::AppSource::Kind::Synthetic;
      c.app.revision = {static_cast<std::uint16_t>(rnd.range(1, 999)), static_cast<std::uint16_t>(rnd.range(0, 99))};
      c.app.length = static_cast<std::uint32_t>(rnd.range(500, 6000));
      c.app.fillSeed = static_cast<std::uint32_t>(rnd.next());
    } else {
      c.app.kind = sim::AppSource::Kind::Empty;
      s.preload.emplace_back(i, Label(perCpu.back(), start < 8 ? "A" : "B").bytes);
    }
  }

  // Now and then an application that went bad in the field. Drawn from a
  // generator of its own, so that the rest of the scenario stays as it is.
  Random flaws(seed ^ 0x5EEDF1A5C0DEull);
  for (std::size_t i = 0; i < n.cpus.size(); ++i) {
    // A preloaded CPU still has kind Empty, so the preload list has to be searched as well.
    const bool holdsApp = n.cpus[i].app.kind == sim::AppSource::Kind::Synthetic ||
                          std::any_of(s.preload.begin(), s.preload.end(), [&](const auto& p) { return p.first == i; });
    // Past the 32-byte header, inside every application the pool starts with (500 bytes and more).
    if (holdsApp && flaws.chance(0.15))
      s.flawed.emplace_back(i, n.cpus[i].appHeaderAddr + 32 + static_cast<std::uint32_t>(flaws.range(0, 255)));
  }

  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes, std::vector<PoolImage> images) {
    PoolFile f;
    f.name = name;
    f.path = (fs::path(s.dir) / name).string();
    f.images = std::move(images);
    if (!fx::WriteFile(f.path, bytes)) {
      error = f.path + ": cannot be written";
      return false;
    }
    // Recorded only after the write succeeded, so each entry in files has its file on disk.
    s.files.push_back(std::move(f));
    return true;
  };
  // The parts go into the file and into its record in the same order. They point into perCpu,
  // which is complete by now; growing it while they are held would leave them dangling.
  auto container = [&](const std::string& name, const std::vector<const Built*>& parts) {
    fx::ContainerLayout layout;
    layout.version = "S" + std::to_string(seed % 1000);
    std::vector<PoolImage> images;
    for (const Built* b : parts) {
      layout.images.push_back(fx::Entry(b->image.cpu, b->bytes));
      images.push_back(b->image);
    }
    return write(name, fx::BuildContainer(layout), std::move(images));
  };

  for (const char* label : {"A", "B", "X", "T", "L", "U", "E", "V"}) {
    std::vector<const Built*> parts;
    for (const auto& imgs : perCpu) parts.push_back(&Label(imgs, label));
    if (!container(std::string("all-") + label + ".fct", parts)) return false;
  }
  {
    std::vector<const Built*> parts;
    for (const auto& imgs : perCpu)
      parts.push_back(&Label(imgs, rnd.pick(std::vector<std::string>{"A", "B", "X", "T", "L", "E"})));
    if (!container("mix.fct", parts)) return false;
  }
  // With a single CPU, leaving one out would make an empty container, so that node gets no such
  // file.
  if (perCpu.size() > 1) {
    std::vector<const Built*> parts;
    const std::size_t gap = static_cast<std::size_t>(rnd.range(0, perCpu.size() - 1));
    for (std::size_t i = 0; i < perCpu.size(); ++i)
      if (i != gap) parts.push_back(&Label(perCpu[i], "A"));
    if (!container("missing.fct", parts)) return false;
  }
  {
    // A bootloader update for one CPU, first in the file, then applications for the others.
    const std::size_t which = static_cast<std::size_t>(rnd.range(0, perCpu.size() - 1));
    std::vector<const Built*> parts{&Label(perCpu[which], "BU")};
    for (std::size_t i = 0; i < perCpu.size(); ++i)
      if (i != which) parts.push_back(&Label(perCpu[i], "A"));
    if (!container("boot.fct", parts)) return false;
  }
  // Single images are written as they are, without a container. Together with the containers, a
  // node with one CPU gets 14 files and one with two CPUs 19.
  for (std::size_t i = 0; i < perCpu.size(); ++i) {
    for (const char* label : {"A", "B", "T", "U"}) {
      const Built& b = Label(perCpu[i], label);
      if (!write(std::string(label) + "-" + n.cpus[i].name + ".bin", b.bytes, {b.image})) return false;
    }
  }
  return true;
}

void RemoveScenario(const Scenario& s) {
  // A scenario that was never built has no directory, and there is nothing to remove.
  if (s.dir.empty()) return;
  std::error_code ec;
  fs::remove_all(s.dir, ec);
}

}  // namespace fwl::stateful
