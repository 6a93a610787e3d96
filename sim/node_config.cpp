/*
 * Turns node descriptions and fault specifications into checked configuration values, and writes
 * and reads the file that holds the CPUs' flash contents. A JSON node file goes from loadNodeFile
 * through the parser to nodeConfigFromJson, where a Reader checks the shape and range of single
 * values, and validateNodeConfig then checks how they fit together. Faults from JSON and from
 * command line text meet in the same key and consistency checks, so both accept the same ranges.
 * The parsing and loading functions return false with a message on failure and replace the
 * caller's result only once the whole input has passed.
 */
#include "sim/node_config.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "sim/frames.h"
#include "sim/json.h"

namespace fwl::sim {

// Two CPUs that need no files: both applications are synthetic. Index 0 has to be present, as
// validateNodeConfig refuses a node without it. Fields not set here keep the CpuConfig defaults.
// The revision pairs are number then index, so {107, 2} is what "P0107-02" parses to.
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

// Accepts decimal or 0x-hex text and nothing around it: from_chars skips no blanks and takes no
// sign for an unsigned type, and the end pointer must reach the end of the text. Empty text,
// overflow and values above max all give nullopt.
std::optional<std::uint64_t> parseUnsigned(const std::string& s, std::uint64_t max) {
  // 20 characters are enough for the largest 64-bit value in decimal; in hex it needs 18 with the
  // prefix.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  int base = 10;
  // The prefix is skipped by hand because from_chars does not know it. A bare "0x" stays in base
  // 10, stops at the x and is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    b += 2;
    base = 16;
  }
  auto r = std::from_chars(b, e, v, base);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  if (v > max) return std::nullopt;
  return v;
}

// Splits at the first dash and parses both halves as numbers, so leading zeros do not matter:
// "P0107-02" has its dash at 5, giving number 107 and index 2. A second dash lands in the index
// part and fails there.
std::optional<Revision> parseRevisionText(const std::string& s) {
  // P<number>-<index>, number up to 65535, index up to 65535.
  if (s.size() < 4 || (s[0] != 'P' && s[0] != 'p')) return std::nullopt;
  auto dash = s.find('-');
  // A dash at position 1 would leave no digits for the number, as in "P-12".
  if (dash == std::string::npos || dash < 2) return std::nullopt;
  auto num = parseUnsigned(s.substr(1, dash - 1), 0xFFFF);
  auto idx = parseUnsigned(s.substr(dash + 1), 0xFFFF);
  if (!num || !idx) return std::nullopt;
  if (s.substr(1, dash - 1).rfind("0x", 0) == 0 || s.substr(dash + 1).rfind("0x", 0) == 0)
    return std::nullopt;
  return Revision{static_cast<std::uint16_t>(*num), static_cast<std::uint16_t>(*idx)};
}

// The one place where the fault names are spelled: kindFromName compares against these, so
// changing a name here also changes what node files and the command line accept.
const char* faultKindName(FaultSpec::Kind k) {
  switch (k) {
    case FaultSpec::Kind::Drop: return "drop";
    case FaultSpec::Kind::Corrupt: return "corrupt";
    case FaultSpec::Kind::Delay: return "delay";
    case FaultSpec::Kind::Refuse: return "refuse";
    case FaultSpec::Kind::Deaf: return "deaf";
    case FaultSpec::Kind::ProgFail: return "progfail";
    case FaultSpec::Kind::Garbage: return "garbage";
    case FaultSpec::Kind::BitFlip: return "bitflip";
    case FaultSpec::Kind::Vanish: return "vanish";
    case FaultSpec::Kind::PowerCycle: return "powercycle";
    case FaultSpec::Kind::Duplicate: return "duplicate";
  }
  return "?";
}

namespace {

// Looks a name up by running the known kinds through faultKindName; the match is case-sensitive. A
// new kind must be added to this list as well as to the switch above, or it can be printed but not
// configured. On failure k is left as it was.
bool kindFromName(const std::string& s, FaultSpec::Kind& k) {
  static const FaultSpec::Kind all[] = {FaultSpec::Kind::Drop,    FaultSpec::Kind::Corrupt,
                                        FaultSpec::Kind::Delay,   FaultSpec::Kind::Refuse,
                                        FaultSpec::Kind::Deaf,    FaultSpec::Kind::ProgFail,
                                        FaultSpec::Kind::Garbage, FaultSpec::Kind::BitFlip,
                                        FaultSpec::Kind::Vanish,  FaultSpec::Kind::PowerCycle,
                                        FaultSpec::Kind::Duplicate};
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
  // Parses the value and, on failure, leaves a finished message in error, so callers only have to
  // return false. They set a message of their own only where the number parsed but breaks a
  // further rule, such as nth being 0.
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
    // The range test is written as a negated "inside" because from_chars also reads "nan", which
    // compares false with everything and would slip past a test for d < 0 or d > 1.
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
  } else if (key == "bit") {
    // At most the bits of the largest block buffer (65280 bytes).
    auto v = num(65280u * 8u - 1u);
    if (!v) return false;
    f.bit = static_cast<std::uint32_t>(*v);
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
    // The limit of 38400 in num only bounds the number; a value such as 14400 passes it and is
    // refused here. Since 0 is no rate either, a baud of 0 in a FaultSpec is free to mean "not
    // given" in checkFault.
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

// Checks the rules that involve the kind or more than one key. It has to run after the last key is
// set, since keys come in any order and "ms" may follow or be missing altogether. Both fault
// parsers call it, and validateNodeConfig calls it again for faults put into a configuration by
// other means.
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
  // setFaultKey accepts ms=0, so this also refuses a delay that was given explicitly as zero, not
  // just one without the key.
  if (f.kind == K::Delay && f.ms == 0) {
    error = "fault delay: needs ms";
    return false;
  }
  if (f.kind == K::ProgFail && f.count == 0) {
    error = "fault progfail: needs count";
    return false;
  }
  if (f.kind == K::Duplicate && f.count > kMaxAnswerCopies) {
    error = "fault duplicate: count up to " + std::to_string(kMaxAnswerCopies);
    return false;
  }
  return true;
}

// Member of an object by name, or nullptr (also when obj is no object).
const Json* member(const Json& obj, const char* key) {
  // The returned pointer refers into obj and is valid only while that object lives and is not
  // changed.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A fault key's value as the command line would give it; empty when it is no scalar.
std::string jsonScalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Unsigned is asked first because the integer test also holds for unsigned numbers, and reading
  // a value above the signed range as int64 would change it. Negative numbers come out as "-5" and
  // are then refused by parseUnsigned.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
  }
  // A boolean thus counts as a number: true for a count is taken as 1.
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return std::string();
}

// Reads single JSON members into configuration fields. An optional member that is absent leaves
// its output untouched, so whatever default the caller put there stays. The methods return false
// on failure, which lets calls be chained with && and stop at the first problem. The error string
// is held by reference and must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string& error) : error_(error) {}

  bool fail(const std::string& where, const std::string& what) {
    // The first message wins, so an outer level cannot hide the more exact one from deeper down.
    // The string therefore has to be empty when the Reader starts; old text in it would be kept
    // instead of the new reason.
    if (error_.empty()) error_ = where + ": " + what;
    return false;
  }

  // Integer member: a JSON number without fraction, or a decimal / 0x-hex string.
  bool u64(const Json& obj, const char* key, const std::string& where, std::uint64_t max,
           std::uint64_t& out, bool required = false) {
    const Json* v = member(obj, key);
    if (v == nullptr) {
      if (required) return fail(where + "." + key, "missing");
      return true;
    }
    std::optional<std::uint64_t> r;
    // Negative numbers and fractions are not unsigned numbers, so r stays empty and they share the
    // range error below. The string form exists for hex, which JSON numbers cannot express:
    // "0x8000" gives 32768.
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() <= max) r = v->get<std::uint64_t>();
    } else if (v->is_string()) {
      r = parseUnsigned(v->get_ref<const std::string&>(), max);
    }
    if (!r) return fail(where + "." + key, "expected a whole number 0.." + std::to_string(max));
    out = *r;
    return true;
  }

  template <class T>
  bool uint(const Json& obj, const char* key, const std::string& where, std::uint64_t max,
            T& out, bool required = false) {
    // Starting from the current value keeps it when the member is absent. The narrowing cast
    // relies on the caller passing a max that fits T, such as 255 for an 8-bit field; a larger max
    // would cut values off without an error.
    std::uint64_t v = out;
    if (!u64(obj, key, where, max, v, required)) return false;
    out = static_cast<T>(v);
    return true;
  }

  bool text(const Json& obj, const char* key, const std::string& where, std::string& out,
            std::size_t maxLen) {
    const Json* v = member(obj, key);
    if (v == nullptr) return true;
    if (!v->is_string()) return fail(where + "." + key, "expected a string");
    const auto& s = v->get_ref<const std::string&>();
    // The limit counts bytes, so a name with non-ASCII UTF-8 characters reaches it sooner than its
    // character count suggests.
    if (s.size() > maxLen)
      return fail(where + "." + key, "longer than " + std::to_string(maxLen) + " characters");
    out = s;
    return true;
  }

  // Takes either the text form or an object, so "P0107-02" and {"number": 107, "index": 2} give
  // the same result. In the object form both members are required.
  bool revision(const Json& obj, const char* key, const std::string& where, Revision& out) {
    const Json* v = member(obj, key);
    if (v == nullptr) return true;
    if (v->is_string()) {
      auto r = parseRevisionText(v->get_ref<const std::string&>());
      if (!r) return fail(where + "." + key, "expected \"P<number>-<index>\" such as \"P0107-02\"");
      out = *r;
      return true;
    }
    if (v->is_object()) {
      return knownKeys(*v, where + "." + key, {"number", "index"}) &&
             uint(*v, "number", where + "." + key, 0xFFFF, out.number, true) &&
             uint(*v, "index", where + "." + key, 0xFFFF, out.index, true);
    }
    return fail(where + "." + key, "expected \"P<number>-<index>\"");
  }

  bool knownKeys(const Json& obj, const std::string& where,
                 std::initializer_list<const char*> keys) {
    // Refuses members outside the list, so a misspelled key is reported instead of silently
    // leaving the default in force. A new member must be added to the caller's list before it can
    // be read.
    for (const auto& m : obj.items()) {
      bool ok = false;
      for (const char* k : keys) ok = ok || m.key() == k;
      if (!ok) return fail(where, "unknown member '" + m.key() + "'");
    }
    return true;
  }

  // Reads one CPU entry, checking types and the range of each value alone. Whether the addresses
  // lie inside the flash is left to validateNodeConfig, which sees base and size together. On
  // failure out may be half filled, so the caller has to discard it.
  bool cpu(const Json& c, const std::string& where, CpuConfig& out) {
    if (!c.is_object()) return fail(where, "expected an object");
    if (!knownKeys(c, where,
                   {"index", "name", "boot_revision", "flash", "protected", "info_addr",
                    "app_header_addr", "update_entry", "update_source", "block_size",
                    "switch_variant", "app_baud", "loader_rates", "start_in", "buffer_write",
                    "app"}))
      return false;
    // The only member a CPU entry must have; the others fall back to what out already holds.
    if (!uint(c, "index", where, 7, out.index, true)) return false;
    if (!text(c, "name", where, out.name, 8)) return false;
    if (!revision(c, "boot_revision", where, out.bootRevision)) return false;
    if (const Json* f = member(c, "flash")) {
      if (!f->is_object()) return fail(where + ".flash", "expected {\"base\", \"size\"}");
      if (!knownKeys(*f, where + ".flash", {"base", "size"})) return false;
      if (!uint(*f, "base", where + ".flash", 0xFFFFFFFFu, out.flashBase)) return false;
      if (!uint(*f, "size", where + ".flash", 16u << 20, out.flashSize)) return false;
    }
    if (const Json* p = member(c, "protected")) {
      if (!p->is_object()) return fail(where + ".protected", "expected {\"start\", \"length\"}");
      if (!knownKeys(*p, where + ".protected", {"start", "length"})) return false;
      if (!uint(*p, "start", where + ".protected", 0xFFFFFFFFu, out.protectedStart)) return false;
      if (!uint(*p, "length", where + ".protected", 0xFFFFFFFFu, out.protectedLength)) return false;
    }
    if (!uint(c, "info_addr", where, 0xFFFFFFFFu, out.infoAddr)) return false;
    if (!uint(c, "app_header_addr", where, 0xFFFFFFFFu, out.appHeaderAddr)) return false;
    if (!uint(c, "update_entry", where, 0xFFFFFFFFu, out.updateEntry)) return false;
    if (!uint(c, "update_source", where, 0xFFFFFFFFu, out.updateSource)) return false;
    if (!uint(c, "block_size", where, 65280, out.blockSize)) return false;
    if (const Json* v = member(c, "switch_variant")) {
      // Three cases: an absent member keeps the default, null or "none" clears the variant, and a
      // number 0..3 sets it. The number goes through a plain variable because the field is an
      // optional.
      if (v->is_null() || (v->is_string() && *v == "none")) {
        out.switchVariant.reset();
      } else {
        std::uint8_t variant = 0;
        if (!uint(c, "switch_variant", where, 3, variant)) return false;
        out.switchVariant = variant;
      }
    }
    if (!uint(c, "app_baud", where, 38400, out.appBaud)) return false;
    if (const Json* r = member(c, "loader_rates")) {
      if (!r->is_array() || r->empty() || r->size() > 3)
        return fail(where + ".loader_rates", "expected a list of 1 to 3 rates");
      // The given list replaces the default rates; without clearing, the new ones would be
      // appended to them. Rates must be JSON numbers here, as the string form that u64 accepts is
      // not handled.
      out.loaderRates.clear();
      for (const auto& it : *r) {
        if (!it.is_number_unsigned() || !isRate(it.get<std::uint64_t>()))
          return fail(where + ".loader_rates", "rates are 9600, 19200, 38400");
        out.loaderRates.push_back(it.get<std::uint32_t>());
      }
    }
    if (const Json* s = member(c, "start_in")) {
      if (!s->is_string() || (*s != "application" && *s != "loader"))
        return fail(where + ".start_in", "expected \"application\" or \"loader\"");
      out.startInLoader = *s == "loader";
    }
    if (const Json* s = member(c, "buffer_write")) {
      if (!s->is_string() || (*s != "offset16" && *s != "count8"))
        return fail(where + ".buffer_write", "expected \"offset16\" or \"count8\"");
      out.bufferWrite8 = *s == "count8";
    }
    if (const Json* a = member(c, "app")) {
      std::string w = where + ".app";
      // Null and "empty" reset the source to a default AppSource, while leaving the member out
      // keeps what out holds. An object selects an image file if it has "image", and a synthetic
      // application otherwise.
      if (a->is_null() || (a->is_string() && *a == "empty")) {
        out.app = AppSource{};
      } else if (a->is_object()) {
        if (!knownKeys(*a, w, {"image", "revision", "length", "fill_seed"})) return false;
        if (const Json* img = member(*a, "image")) {
          if (!img->is_string() || img->get_ref<const std::string&>().empty() ||
              img->get_ref<const std::string&>().size() > 4096)
            return fail(w + ".image", "expected a file name");
          if (member(*a, "revision") || member(*a, "length"))
            return fail(w, "give either \"image\" or \"revision\"/\"length\"");
          out.app.kind = AppSource::Kind::Image;
          // Only the name is stored; the file is not opened at this point, so a wrong path does
          // not show up here.
          out.app.imagePath = img->get<std::string>();
        } else {
          out.app.kind = AppSource::Kind::Synthetic;
          // Checked separately because revision() treats an absent member as fine.
          if (!member(*a, "revision")) return fail(w + ".revision", "missing");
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

  // Converts each member to text and passes it to setFaultKey, so a node file obeys the same
  // limits as the command line. The kind is looked up first, wherever it stands in the object.
  bool fault(const Json& f, const std::string& where, FaultSpec& out) {
    if (!f.is_object()) return fail(where, "expected an object");
    const Json* k = member(f, "kind");
    if (k == nullptr || !k->is_string() || !kindFromName(k->get<std::string>(), out.kind))
      return fail(where + ".kind",
                  "expected one of drop, corrupt, delay, refuse, deaf, progfail, garbage, bitflip, vanish, "
                  "powercycle, duplicate");
    for (const auto& m : f.items()) {
      if (m.key() == "kind") continue;
      // Only a rate is a fraction; 3.0 is no count.
      if (m.value().is_number_float() && m.key() != "rate")
        return fail(where + "." + m.key(), "expected a whole number");
      // A local string, not the Reader's, so that the message from setFaultKey can be prefixed
      // with the place in the node file.
      std::string err;
      std::string value = jsonScalarText(m.value());
      // Empty text stands for null, a list, an object or an empty string. It never reaches
      // setFaultKey, so err stays empty and the general message is used.
      if (value.empty() || !setFaultKey(out, m.key(), value, err)) {
        return fail(where + "." + m.key(), err.empty() ? "expected a number" : err);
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

bool nodeConfigFromJson(const Json& root, NodeConfig& cfg, std::string& error) {
  Reader r(error);
  if (!root.is_object()) return r.fail("node file", "expected an object");
  if (!r.knownKeys(root, "node file", {"node", "gateway_ip", "seed", "cpus", "faults"}))
    return false;
  // Everything is read into a local configuration and moved to cfg at the very end, so a rejected
  // file leaves the caller's configuration as it was.
  NodeConfig out;
  if (!r.uint(root, "node", "node file", 255, out.node)) return false;
  if (!r.text(root, "gateway_ip", "node file", out.gatewayIp, 15)) return false;
  if (!r.uint(root, "seed", "node file", ~std::uint64_t{0}, out.seed)) return false;
  const Json* cpus = member(root, "cpus");
  if (cpus == nullptr || !cpus->is_array() || cpus->empty() || cpus->size() > 8)
    return r.fail("node file.cpus", "expected a list of 1 to 8 CPUs");
  for (std::size_t i = 0; i < cpus->size(); ++i) {
    CpuConfig c;
    // Default name by position in the list, not by CPU index; a "name" member overrides it.
    c.name = "CPU" + std::to_string(i);
    if (!r.cpu((*cpus)[i], "cpus[" + std::to_string(i) + "]", c)) return false;
    out.cpus.push_back(c);
  }
  if (const Json* faults = member(root, "faults")) {
    if (!faults->is_array() || faults->size() > 64)
      return r.fail("node file.faults", "expected a list of at most 64 faults");
    for (std::size_t i = 0; i < faults->size(); ++i) {
      FaultSpec f;
      if (!r.fault((*faults)[i], "faults[" + std::to_string(i) + "]", f)) return false;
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
  // The last chunk usually comes up short, which makes read fail although bytes arrived; gcount
  // catches it. The next round reads nothing and ends the loop. Checking the size inside the loop
  // limits what an oversized file can take up to the limit plus one buffer.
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

// Checks a complete configuration and reports the first problem found. It repeats ranges the
// Reader has already checked, so it also works for configurations filled in by code, such as the
// default one.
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
    // CPU index 0 has address 0, the others node number plus index: node 5 with index 2 gives 7.
    // The sum is kept wider than a byte, so node 250 with index 6 shows up as 256 and is refused
    // instead of wrapping to 0.
    unsigned address = c.index == 0 ? 0u : static_cast<unsigned>(cfg.node) + c.index;
    if (address > 255) return fail(w + "node + index above 255");
    if (!addresses.insert(address).second) return fail(w + "address collides with another CPU");
    haveZero = haveZero || c.index == 0;
    if (c.name.empty() || c.name.size() > 8) return fail(w + "name of 1 to 8 characters");
    // Calculated in 64 bits because the end is exclusive and may be exactly 2^32: base 0xFFF00000
    // with 1 MiB gives 0x100000000, which is allowed but would be 0 in 32 bits.
    std::uint64_t flashEnd = std::uint64_t{c.flashBase} + c.flashSize;
    if (c.flashSize == 0 || c.flashSize > (16u << 20) || flashEnd > 0x100000000ull)
      return fail(w + "flash size 1 byte .. 16 MiB inside the 32-bit address space");
    // Takes 64-bit values so that a + n cannot wrap for addresses near the top. A range may end
    // exactly at flashEnd, so 32 bytes starting at flashEnd - 32 still fit.
    auto inside = [&](std::uint64_t a, std::uint64_t n) {
      return a >= c.flashBase && a + n <= flashEnd;
    };
    if (!inside(c.infoAddr, 32)) return fail(w + "information block (32 bytes) outside the flash");
    if (!inside(c.appHeaderAddr, 32)) return fail(w + "application header outside the flash");
    if (!inside(c.updateSource, 0x414)) return fail(w + "update source outside the flash");
    // The largest size is 255 * 256, which still fits the 16-bit block lengths the node works
    // with. A size of 0 passes too.
    if (c.blockSize % 256 != 0 || c.blockSize > 65280)
      return fail(w + "block size a multiple of 256 up to 65280");
    if (!isRate(c.appBaud)) return fail(w + "app_baud one of 9600, 19200, 38400");
    for (auto r : c.loaderRates)
      if (!isRate(r)) return fail(w + "loader rates are 9600, 19200, 38400");
    if (c.app.kind == AppSource::Kind::Synthetic) {
      // The length counts from header offset 8, behind tag and CRC. The minimum of 24 therefore
      // just covers the rest of the 32-byte header, and a length of 8192 needs flash up to header
      // + 8200.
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

// Memory file (little-endian): "FWLMEM01", CPU count (u32), then per CPU its
// index (u8), three zero bytes, loader revision number and index (u16 each),
// flash base and size (u32 each) and the flash bytes.
namespace {

// Has no terminating zero, so uses of it must pass its size explicitly.
constexpr char kMemoryMagic[8] = {'F', 'W', 'L', 'M', 'E', 'M', '0', '1'};
// Bytes before each CPU's flash: 4 for the index with its padding, 2 + 2 for the revision, 4 for
// the base and 4 for the size. It must match what saveNodeMemory writes and the offsets
// loadNodeMemory reads.
constexpr std::size_t kMemoryCpuHeader = 16;

// Writes byte by byte, lowest first, so the file does not depend on the byte order of the machine:
// 107 in two bytes becomes 6B 00.
void putLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Does not check the length; the caller must make sure that pos + bytes lies within the text. The
// cast to unsigned char matters where char is signed: 0xEE would otherwise extend to 0xFFFFFFEE
// and spoil the upper bytes.
std::uint32_t getLe(const std::string& in, std::size_t pos, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[pos + static_cast<std::size_t>(i)])) << (8 * i);
  return v;
}

}  // namespace

// Builds the whole file in memory, writes it to a temporary name beside the target and renames it.
// A failed write thus leaves an earlier memory file untouched. The temporary name is fixed, so two
// saves to the same path must not run at once.
bool saveNodeMemory(const std::string& path, const std::vector<CpuMemory>& cpus, std::string& error) {
  std::string bytes(kMemoryMagic, sizeof kMemoryMagic);
  putLe(bytes, static_cast<std::uint32_t>(cpus.size()), 4);
  for (const auto& c : cpus) {
    // Written as four bytes, which produces the index and its three zero bytes in one go.
    putLe(bytes, c.index, 4);
    putLe(bytes, c.bootRevision.number, 2);
    putLe(bytes, c.bootRevision.index, 2);
    putLe(bytes, c.flashBase, 4);
    putLe(bytes, static_cast<std::uint32_t>(c.flash.size()), 4);
    bytes.append(reinterpret_cast<const char*>(c.flash.data()), c.flash.size());
  }
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test because buffered bytes may only reach the disk now, and an error
    // there must count. A failed open also ends up in this test, as the stream stays in its failed
    // state.
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      error = path + ": cannot write the memory file";
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    error = path + ": cannot replace the memory file";
    return false;
  }
  return true;
}

// Reads a saved memory back, provided it belongs to a node with the same CPUs and flash layout as
// cfg. The results are in file order, which may differ from cfg.cpus, so they have to be matched
// by index. The loader revision is passed on without being compared to the configured one.
bool loadNodeMemory(const std::string& path, const NodeConfig& cfg, std::vector<CpuMemory>& out,
                    std::string& error) {
  auto fail = [&](const std::string& why) {
    error = path + ": " + why;
    return false;
  };
  // The largest file this node can have written: every CPU's flash and its header.
  std::uint64_t limit = sizeof kMemoryMagic + 4;
  // For a single CPU with 1 MiB of flash the limit is 8 + 4 + 16 + 1048576 = 1048604 bytes. The
  // sum is 64-bit, and reading stops once it is exceeded.
  for (const auto& c : cfg.cpus) limit += kMemoryCpuHeader + c.flashSize;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open the memory file");
  std::string bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) return fail("larger than the memory of this node");
  }
  if (bytes.size() < sizeof kMemoryMagic + 4 || bytes.compare(0, sizeof kMemoryMagic, kMemoryMagic, sizeof kMemoryMagic) != 0)
    return fail("not a memory file of fwl-nodesim");
  std::size_t pos = sizeof kMemoryMagic;
  const std::uint32_t count = getLe(bytes, pos, 4);
  pos += 4;
  if (count != cfg.cpus.size())
    return fail("holds " + std::to_string(count) + " CPUs, the node has " + std::to_string(cfg.cpus.size()));
  std::vector<CpuMemory> cpus;
  std::set<unsigned> seen;
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos never passes the end, because it only advances after such a check; the unsigned
    // subtraction therefore cannot wrap around.
    if (bytes.size() - pos < kMemoryCpuHeader) return fail("cut short");
    CpuMemory m;
    m.index = static_cast<std::uint8_t>(getLe(bytes, pos, 1));
    m.bootRevision.number = static_cast<std::uint16_t>(getLe(bytes, pos + 4, 2));
    m.bootRevision.index = static_cast<std::uint16_t>(getLe(bytes, pos + 6, 2));
    m.flashBase = getLe(bytes, pos + 8, 4);
    const std::uint32_t size = getLe(bytes, pos + 12, 4);
    pos += kMemoryCpuHeader;
    const CpuConfig* c = nullptr;
    for (const auto& cc : cfg.cpus)
      if (cc.index == m.index) c = &cc;
    // Together with the equal CPU count, this means each configured CPU occurs exactly once when
    // the loop ends, given unique indices in cfg.
    if (c == nullptr || !seen.insert(m.index).second)
      return fail("CPU index " + std::to_string(m.index) + " is not a CPU of this node or given twice");
    // Comparing with the configured size before copying means a damaged size field is refused here
    // and never used as a length.
    if (m.flashBase != c->flashBase || size != c->flashSize)
      return fail("CPU index " + std::to_string(m.index) + ": flash base or size differ from the node's");
    if (bytes.size() - pos < size) return fail("cut short");
    m.flash.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    cpus.push_back(std::move(m));
  }
  if (pos != bytes.size()) return fail("unexpected bytes after the last CPU");
  out = std::move(cpus);
  return true;
}

// Parses "kind" or "kind:key=value,key=value", for example "delay:nth=3,ms=200". Keys may come in
// any order, and a repeated key takes its last value. out is assigned only when the whole text is
// valid.
bool parseFaultSpec(const std::string& text, FaultSpec& out, std::string& error) {
  if (text.size() > 256) {
    error = "fault: too long";
    return false;
  }
  FaultSpec f;
  auto colon = text.find(':');
  // Without a colon, find gives npos and substr returns the whole text as the kind.
  std::string kind = text.substr(0, colon);
  if (!kindFromName(kind, f.kind)) {
    error = "fault: unknown kind '" + kind +
            "' (drop, corrupt, delay, refuse, deaf, progfail, garbage, bitflip, vanish, powercycle, "
            "duplicate)";
    return false;
  }
  if (colon != std::string::npos) {
    std::string rest = text.substr(colon + 1);
    std::size_t pos = 0;
    // The comparison includes the end on purpose: after "drop:" or a trailing comma pos equals the
    // size, the item is empty, and it is reported as a missing key=value instead of being skipped.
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
