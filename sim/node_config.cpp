#include "sim/node_config.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "sim/frames.h"

namespace fwl::sim {

NodeConfig defaultNodeConfig() {
  NodeConfig n;
  CpuConfig a;
  a.index = 0;
  a.name = "DXCU-A";
  a.bootRevision = {107, 2};
  a.switchVariant = 0;
  a.app.kind = AppSource::Kind::Synthetic;
  a.app.revision = {100, 1};
  a.app.length = 8192;
  a.app.fillSeed = 1;
  CpuConfig b;
  b.index = 1;
  b.name = "DXCU-B";
  b.bootRevision = {107, 2};
  b.startInLoader = true;
  b.app.kind = AppSource::Kind::Synthetic;
  b.app.revision = {200, 3};
  b.app.length = 6000;
  b.app.fillSeed = 2;
  n.cpus = {a, b};
  return n;
}

std::optional<std::uint64_t> parseUnsigned(const std::string& s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    b += 2;
    base = 16;
  }
  auto r = std::from_chars(b, e, v, base);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  if (v > max) return std::nullopt;
  return v;
}

std::optional<Revision> parseRevisionText(const std::string& s) {
  // P<number>-<index>, number up to 65535, index up to 65535.
  if (s.size() < 4 || (s[0] != 'P' && s[0] != 'p')) return std::nullopt;
  auto dash = s.find('-');
  if (dash == std::string::npos || dash < 2) return std::nullopt;
  auto num = parseUnsigned(s.substr(1, dash - 1), 0xFFFF);
  auto idx = parseUnsigned(s.substr(dash + 1), 0xFFFF);
  if (!num || !idx) return std::nullopt;
  if (s.substr(1, dash - 1).rfind("0x", 0) == 0 || s.substr(dash + 1).rfind("0x", 0) == 0)
    return std::nullopt;
  return Revision{static_cast<std::uint16_t>(*num), static_cast<std::uint16_t>(*idx)};
}

const char* faultKindName(FaultSpec::Kind k) {
  switch (k) {
    case FaultSpec::Kind::Drop: return "drop";
    case FaultSpec::Kind::Corrupt: return "corrupt";
    case FaultSpec::Kind::Delay: return "delay";
    case FaultSpec::Kind::Refuse: return "refuse";
    case FaultSpec::Kind::Deaf: return "deaf";
    case FaultSpec::Kind::ProgFail: return "progfail";
    case FaultSpec::Kind::Garbage: return "garbage";
  }
  return "?";
}

namespace {

bool kindFromName(const std::string& s, FaultSpec::Kind& k) {
  static const FaultSpec::Kind all[] = {FaultSpec::Kind::Drop,    FaultSpec::Kind::Corrupt,
                                        FaultSpec::Kind::Delay,   FaultSpec::Kind::Refuse,
                                        FaultSpec::Kind::Deaf,    FaultSpec::Kind::ProgFail,
                                        FaultSpec::Kind::Garbage};
  for (auto c : all) {
    if (s == faultKindName(c)) {
      k = c;
      return true;
    }
  }
  return false;
}

bool isRate(std::uint64_t v) { return v == 9600 || v == 19200 || v == 38400; }

// One key of a fault, the value given as text (command line) or converted from JSON.
bool setFaultKey(FaultSpec& f, const std::string& key, const std::string& value,
                 std::string& error) {
  auto num = [&](std::uint64_t max) -> std::optional<std::uint64_t> {
    auto v = parseUnsigned(value, max);
    if (!v) error = "fault " + key + ": '" + value + "' is not a number up to " + std::to_string(max);
    return v;
  };
  if (key == "nth") {
    auto v = num(0xFFFFFFFFu);
    if (!v || *v == 0) {
      if (v) error = "fault nth: counts from 1";
      return false;
    }
    f.nth = static_cast<std::uint32_t>(*v);
  } else if (key == "rate") {
    double d = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), d);
    if (r.ec != std::errc() || r.ptr != value.data() + value.size() || !(d >= 0.0 && d <= 1.0)) {
      error = "fault rate: '" + value + "' is not a fraction between 0 and 1";
      return false;
    }
    f.rate = d;
  } else if (key == "req") {
    auto v = num(0xFF);
    if (!v) return false;
    f.req = static_cast<std::uint8_t>(*v);
  } else if (key == "fn") {
    auto v = num(0xFF);
    if (!v) return false;
    f.fn = static_cast<std::uint8_t>(*v);
  } else if (key == "cpu") {
    auto v = num(0xFF);
    if (!v) return false;
    f.cpu = static_cast<std::uint8_t>(*v);
  } else if (key == "addr") {
    auto v = num(0xFFFFFFFFu);
    if (!v) return false;
    f.addr = static_cast<std::uint32_t>(*v);
  } else if (key == "ms") {
    auto v = num(600000);
    if (!v) return false;
    f.ms = static_cast<std::uint32_t>(*v);
  } else if (key == "count") {
    auto v = num(1000000);
    if (!v) return false;
    f.count = static_cast<std::uint32_t>(*v);
  } else if (key == "baud") {
    auto v = num(38400);
    if (!v) return false;
    if (!isRate(*v)) {
      error = "fault baud: one of 9600, 19200, 38400";
      return false;
    }
    f.baud = static_cast<std::uint32_t>(*v);
  } else if (key == "len") {
    auto v = num(512);
    if (!v || *v == 0) {
      if (v) error = "fault len: 1..512";
      return false;
    }
    f.len = static_cast<std::uint32_t>(*v);
  } else {
    error = "fault: unknown key '" + key + "'";
    return false;
  }
  return true;
}

bool checkFault(const FaultSpec& f, std::string& error) {
  using K = FaultSpec::Kind;
  if (f.nth && f.rate) {
    error = std::string("fault ") + faultKindName(f.kind) + ": give nth or rate, not both";
    return false;
  }
  if (f.kind == K::Deaf && f.baud == 0) {
    error = "fault deaf: needs baud";
    return false;
  }
  if (f.kind == K::Delay && f.ms == 0) {
    error = "fault delay: needs ms";
    return false;
  }
  if (f.kind == K::ProgFail && f.count == 0) {
    error = "fault progfail: needs count";
    return false;
  }
  return true;
}

std::string jsonScalarText(const JsonValue& v) {
  if (v.isString() || v.isNumber()) return v.text;
  if (v.isBool()) return v.boolean ? "1" : "0";
  return std::string();
}

class Reader {
 public:
  explicit Reader(std::string& error) : error_(error) {}

  bool fail(const std::string& where, const std::string& what) {
    if (error_.empty()) error_ = where + ": " + what;
    return false;
  }

  // Integer member: a JSON number without fraction, or a decimal / 0x-hex string.
  bool u64(const JsonValue& obj, const char* key, const std::string& where, std::uint64_t max,
           std::uint64_t& out, bool required = false) {
    const JsonValue* v = obj.find(key);
    if (v == nullptr) {
      if (required) return fail(where + "." + key, "missing");
      return true;
    }
    std::optional<std::uint64_t> r;
    if (v->isNumber()) {
      if (v->number >= 0 && v->number <= 1.8e19 && std::floor(v->number) == v->number)
        r = parseUnsigned(v->text, max);
    } else if (v->isString()) {
      r = parseUnsigned(v->text, max);
    }
    if (!r) return fail(where + "." + key, "expected a whole number 0.." + std::to_string(max));
    out = *r;
    return true;
  }

  template <class T>
  bool uint(const JsonValue& obj, const char* key, const std::string& where, std::uint64_t max,
            T& out, bool required = false) {
    std::uint64_t v = out;
    if (!u64(obj, key, where, max, v, required)) return false;
    out = static_cast<T>(v);
    return true;
  }

  bool text(const JsonValue& obj, const char* key, const std::string& where, std::string& out,
            std::size_t maxLen) {
    const JsonValue* v = obj.find(key);
    if (v == nullptr) return true;
    if (!v->isString()) return fail(where + "." + key, "expected a string");
    if (v->text.size() > maxLen)
      return fail(where + "." + key, "longer than " + std::to_string(maxLen) + " characters");
    out = v->text;
    return true;
  }

  bool revision(const JsonValue& obj, const char* key, const std::string& where, Revision& out) {
    const JsonValue* v = obj.find(key);
    if (v == nullptr) return true;
    if (v->isString()) {
      auto r = parseRevisionText(v->text);
      if (!r) return fail(where + "." + key, "expected \"P<number>-<index>\" such as \"P0107-02\"");
      out = *r;
      return true;
    }
    if (v->isObject()) {
      return uint(*v, "number", where + "." + key, 0xFFFF, out.number, true) &&
             uint(*v, "index", where + "." + key, 0xFFFF, out.index, true);
    }
    return fail(where + "." + key, "expected \"P<number>-<index>\"");
  }

  bool knownKeys(const JsonValue& obj, const std::string& where,
                 std::initializer_list<const char*> keys) {
    for (const auto& m : obj.members) {
      bool ok = false;
      for (const char* k : keys) ok = ok || m.first == k;
      if (!ok) return fail(where, "unknown member '" + m.first + "'");
    }
    return true;
  }

  bool cpu(const JsonValue& c, const std::string& where, CpuConfig& out) {
    if (!c.isObject()) return fail(where, "expected an object");
    if (!knownKeys(c, where,
                   {"index", "name", "boot_revision", "flash", "protected", "info_addr",
                    "app_header_addr", "update_entry", "update_source", "block_size",
                    "switch_variant", "app_baud", "loader_rates", "start_in", "buffer_write",
                    "app"}))
      return false;
    if (!uint(c, "index", where, 7, out.index, true)) return false;
    if (!text(c, "name", where, out.name, 8)) return false;
    if (!revision(c, "boot_revision", where, out.bootRevision)) return false;
    if (const JsonValue* f = c.find("flash")) {
      if (!f->isObject() || !knownKeys(*f, where + ".flash", {"base", "size"}))
        return fail(where + ".flash", "expected {\"base\", \"size\"}");
      if (!uint(*f, "base", where + ".flash", 0xFFFFFFFFu, out.flashBase)) return false;
      if (!uint(*f, "size", where + ".flash", 16u << 20, out.flashSize)) return false;
    }
    if (const JsonValue* p = c.find("protected")) {
      if (!p->isObject() || !knownKeys(*p, where + ".protected", {"start", "length"}))
        return fail(where + ".protected", "expected {\"start\", \"length\"}");
      if (!uint(*p, "start", where + ".protected", 0xFFFFFFFFu, out.protectedStart)) return false;
      if (!uint(*p, "length", where + ".protected", 0xFFFFFFFFu, out.protectedLength)) return false;
    }
    if (!uint(c, "info_addr", where, 0xFFFFFFFFu, out.infoAddr)) return false;
    if (!uint(c, "app_header_addr", where, 0xFFFFFFFFu, out.appHeaderAddr)) return false;
    if (!uint(c, "update_entry", where, 0xFFFFFFFFu, out.updateEntry)) return false;
    if (!uint(c, "update_source", where, 0xFFFFFFFFu, out.updateSource)) return false;
    if (!uint(c, "block_size", where, 65280, out.blockSize)) return false;
    if (const JsonValue* v = c.find("switch_variant")) {
      if (v->isNull() || (v->isString() && v->text == "none")) {
        out.switchVariant.reset();
      } else {
        std::uint8_t variant = 0;
        if (!uint(c, "switch_variant", where, 3, variant)) return false;
        out.switchVariant = variant;
      }
    }
    if (!uint(c, "app_baud", where, 38400, out.appBaud)) return false;
    if (const JsonValue* r = c.find("loader_rates")) {
      if (!r->isArray() || r->items.empty() || r->items.size() > 3)
        return fail(where + ".loader_rates", "expected a list of 1 to 3 rates");
      out.loaderRates.clear();
      for (const auto& it : r->items) {
        auto v = it.isNumber() ? parseUnsigned(it.text, 38400) : std::nullopt;
        if (!v || !isRate(*v)) return fail(where + ".loader_rates", "rates are 9600, 19200, 38400");
        out.loaderRates.push_back(static_cast<std::uint32_t>(*v));
      }
    }
    if (const JsonValue* s = c.find("start_in")) {
      if (!s->isString() || (s->text != "application" && s->text != "loader"))
        return fail(where + ".start_in", "expected \"application\" or \"loader\"");
      out.startInLoader = s->text == "loader";
    }
    if (const JsonValue* s = c.find("buffer_write")) {
      if (!s->isString() || (s->text != "offset16" && s->text != "count8"))
        return fail(where + ".buffer_write", "expected \"offset16\" or \"count8\"");
      out.bufferWrite8 = s->text == "count8";
    }
    if (const JsonValue* a = c.find("app")) {
      std::string w = where + ".app";
      if (a->isNull() || (a->isString() && a->text == "empty")) {
        out.app = AppSource{};
      } else if (a->isObject()) {
        if (!knownKeys(*a, w, {"image", "revision", "length", "fill_seed"})) return false;
        if (const JsonValue* img = a->find("image")) {
          if (!img->isString() || img->text.empty() || img->text.size() > 4096)
            return fail(w + ".image", "expected a file name");
          if (a->find("revision") || a->find("length"))
            return fail(w, "give either \"image\" or \"revision\"/\"length\"");
          out.app.kind = AppSource::Kind::Image;
          out.app.imagePath = img->text;
        } else {
          out.app.kind = AppSource::Kind::Synthetic;
          if (!a->find("revision")) return fail(w + ".revision", "missing");
          if (!revision(*a, "revision", w, out.app.revision)) return false;
          if (!uint(*a, "length", w, 16u << 20, out.app.length)) return false;
          if (!uint(*a, "fill_seed", w, 0xFFFFFFFFu, out.app.fillSeed)) return false;
        }
      } else {
        return fail(w, "expected an object or \"empty\"");
      }
    }
    return true;
  }

  bool fault(const JsonValue& f, const std::string& where, FaultSpec& out) {
    if (!f.isObject()) return fail(where, "expected an object");
    const JsonValue* k = f.find("kind");
    if (k == nullptr || !k->isString() || !kindFromName(k->text, out.kind))
      return fail(where + ".kind",
                  "expected one of drop, corrupt, delay, refuse, deaf, progfail, garbage");
    for (const auto& m : f.members) {
      if (m.first == "kind") continue;
      std::string err;
      std::string value = jsonScalarText(m.second);
      if (value.empty() || !setFaultKey(out, m.first, value, err)) {
        return fail(where + "." + m.first, err.empty() ? "expected a number" : err);
      }
    }
    std::string err;
    if (!checkFault(out, err)) return fail(where, err);
    return true;
  }

 private:
  std::string& error_;
};

}  // namespace

bool nodeConfigFromJson(const JsonValue& root, NodeConfig& cfg, std::string& error) {
  Reader r(error);
  if (!root.isObject()) return r.fail("node file", "expected an object");
  if (!r.knownKeys(root, "node file", {"node", "gateway_ip", "seed", "cpus", "faults"}))
    return false;
  NodeConfig out;
  if (!r.uint(root, "node", "node file", 255, out.node)) return false;
  if (!r.text(root, "gateway_ip", "node file", out.gatewayIp, 15)) return false;
  if (!r.uint(root, "seed", "node file", ~std::uint64_t{0}, out.seed)) return false;
  const JsonValue* cpus = root.find("cpus");
  if (cpus == nullptr || !cpus->isArray() || cpus->items.empty() || cpus->items.size() > 8)
    return r.fail("node file.cpus", "expected a list of 1 to 8 CPUs");
  for (std::size_t i = 0; i < cpus->items.size(); ++i) {
    CpuConfig c;
    c.name = "CPU" + std::to_string(i);
    if (!r.cpu(cpus->items[i], "cpus[" + std::to_string(i) + "]", c)) return false;
    out.cpus.push_back(c);
  }
  if (const JsonValue* faults = root.find("faults")) {
    if (!faults->isArray() || faults->items.size() > 64)
      return r.fail("node file.faults", "expected a list of at most 64 faults");
    for (std::size_t i = 0; i < faults->items.size(); ++i) {
      FaultSpec f;
      if (!r.fault(faults->items[i], "faults[" + std::to_string(i) + "]", f)) return false;
      out.faults.push_back(f);
    }
  }
  if (!validateNodeConfig(out, error)) return false;
  cfg = std::move(out);
  return true;
}

bool loadNodeFile(const std::string& path, NodeConfig& cfg, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open";
    return false;
  }
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kJsonMaxInput) {
      error = path + ": larger than 1 MiB";
      return false;
    }
  }
  std::string err;
  auto root = parseJson(text, err);
  if (!root) {
    error = path + ": " + err;
    return false;
  }
  if (!nodeConfigFromJson(*root, cfg, err)) {
    error = path + ": " + err;
    return false;
  }
  return true;
}

bool validateNodeConfig(const NodeConfig& cfg, std::string& error) {
  auto fail = [&](const std::string& m) {
    error = m;
    return false;
  };
  if (!cfg.gatewayIp.empty() && !ipv4WireForm(cfg.gatewayIp))
    return fail("gateway_ip: expected a dotted IPv4 address");
  if (cfg.cpus.empty() || cfg.cpus.size() > 8) return fail("cpus: 1 to 8 CPUs");
  std::set<unsigned> indices;
  std::set<unsigned> addresses;
  bool haveZero = false;
  for (const auto& c : cfg.cpus) {
    std::string w = "cpu index " + std::to_string(c.index) + ": ";
    if (c.index > 7) return fail(w + "index 0..7");
    if (!indices.insert(c.index).second) return fail(w + "index given twice");
    unsigned address = c.index == 0 ? 0u : static_cast<unsigned>(cfg.node) + c.index;
    if (address > 255) return fail(w + "node + index above 255");
    if (!addresses.insert(address).second) return fail(w + "address collides with another CPU");
    haveZero = haveZero || c.index == 0;
    if (c.name.empty() || c.name.size() > 8) return fail(w + "name of 1 to 8 characters");
    std::uint64_t flashEnd = std::uint64_t{c.flashBase} + c.flashSize;
    if (c.flashSize == 0 || c.flashSize > (16u << 20) || flashEnd > 0x100000000ull)
      return fail(w + "flash size 1 byte .. 16 MiB inside the 32-bit address space");
    auto inside = [&](std::uint64_t a, std::uint64_t n) {
      return a >= c.flashBase && a + n <= flashEnd;
    };
    if (!inside(c.infoAddr, 32)) return fail(w + "information block (32 bytes) outside the flash");
    if (!inside(c.appHeaderAddr, 32)) return fail(w + "application header outside the flash");
    if (!inside(c.updateSource, 0x414)) return fail(w + "update source outside the flash");
    if (c.blockSize % 256 != 0 || c.blockSize > 65280)
      return fail(w + "block size a multiple of 256 up to 65280");
    if (!isRate(c.appBaud)) return fail(w + "app_baud one of 9600, 19200, 38400");
    for (auto r : c.loaderRates)
      if (!isRate(r)) return fail(w + "loader rates are 9600, 19200, 38400");
    if (c.app.kind == AppSource::Kind::Synthetic) {
      if (c.app.length < 24 || !inside(std::uint64_t{c.appHeaderAddr} + 8, c.app.length))
        return fail(w + "synthetic application: length 24.. and inside the flash");
    }
  }
  if (!haveZero) return fail("cpus: CPU index 0 (the CPU on the cable) is missing");
  for (const auto& f : cfg.faults) {
    if (!checkFault(f, error)) return false;
  }
  return true;
}

bool parseFaultSpec(const std::string& text, FaultSpec& out, std::string& error) {
  if (text.size() > 256) {
    error = "fault: too long";
    return false;
  }
  FaultSpec f;
  auto colon = text.find(':');
  std::string kind = text.substr(0, colon);
  if (!kindFromName(kind, f.kind)) {
    error = "fault: unknown kind '" + kind +
            "' (drop, corrupt, delay, refuse, deaf, progfail, garbage)";
    return false;
  }
  if (colon != std::string::npos) {
    std::string rest = text.substr(colon + 1);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      auto comma = rest.find(',', pos);
      std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      auto eq = item.find('=');
      if (eq == std::string::npos || eq == 0) {
        error = "fault: expected key=value, got '" + item + "'";
        return false;
      }
      if (!setFaultKey(f, item.substr(0, eq), item.substr(eq + 1), error)) return false;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  if (!checkFault(f, error)) return false;
  out = f;
  return true;
}

}  // namespace fwl::sim
