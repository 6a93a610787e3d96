// Node files, fault descriptions, the JSON reader under bad input, and the
// program started as a child process.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/crc.h"
#include "sim/fixtures/image_writer.h"
#include "sim/json.h"
#include "sim_fixture.h"

using namespace simtest;
using fwl::sim::CpuMode;
using fwl::sim::Node;
using fwl::sim::NodeConfig;

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a loader or child process opens it. Existing content is replaced, and binary mode keeps
// zero bytes and line ends as given.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SimJson, ReadsDocumentsAndRejectsBrokenOnesWithoutCrashing) {
  std::string err;
  auto v = fwl::sim::parseJson(
      R"({"a": [1, -2.5e3, "x\"\u00e9\ud83d\ude00"], "b": {"c": true, "d": null}})", err);
  ASSERT_TRUE(v) << err;
  ASSERT_TRUE(v->contains("a"));
  EXPECT_EQ((*v)["a"].size(), 3u);
  EXPECT_EQ((*v)["a"][1].get<double>(), -2500.0);
  // The accented letter becomes the two UTF-8 bytes C3 A9. The surrogate pair D83D DE00 has to be
  // joined into one code point first: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98
  // 80.
  EXPECT_EQ((*v)["a"][2].get<std::string>(), "x\"\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE((*v)["b"]["c"].get<bool>());

  using fwl::sim::kJsonMaxDepth;
  // Builds arrays nested to the given number of levels. The outermost value does not count towards
  // the depth, so kJsonMaxDepth + 1 levels are accepted and one more is refused.
  auto nested = [](int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); };
  EXPECT_TRUE(fwl::sim::parseJson(nested(kJsonMaxDepth + 1), err)) << "the deepest allowed value: " << err;

  // Besides plain syntax errors the list holds a lone surrogate, raw control characters inside a
  // string, a number too large for a double, and a repeated key with a nested object between its
  // two uses. The 100000 levels would exhaust the stack of a parser that recursed without a limit.
  const std::string bad[] = {
      "", "{", "[1,", "{\"a\" 1}", "{\"a\":1,}", "[01]", "[1.]", "[-]", "\"abc",
      "\"\\x\"", "\"\\ud800\"", "\"a\nb\"", "{\"a\":1,\"a\":2}", "{\"o\":{\"a\":1,\"b\":{},\"a\":2}}",
      "[1] 2", "tru", "1e999", nested(kJsonMaxDepth + 2), nested(100000),
      std::string("\"") + std::string(5, '\0') + "\"",
  };
  for (const auto& s : bad) {
    // A fresh string for each input shows that this call wrote the message and that it is not left
    // over from the one before.
    std::string e;
    EXPECT_FALSE(fwl::sim::parseJson(s, e)) << s.substr(0, 40);
    EXPECT_FALSE(e.empty());
  }
  std::string e;
  // Blank input is refused at any length, so the failure alone proves nothing about the limit; the
  // message has to name it.
  EXPECT_FALSE(fwl::sim::parseJson(std::string(fwl::sim::kJsonMaxInput + 1, ' '), e));
  EXPECT_NE(e.find("1 MiB"), std::string::npos) << e;
  EXPECT_FALSE(fwl::sim::parseJson(nested(kJsonMaxDepth + 2), e));
  EXPECT_NE(e.find("nesting"), std::string::npos) << e;
  EXPECT_FALSE(fwl::sim::parseJson(R"({"a":1,"a":2})", e));
  EXPECT_NE(e.find("'a' given twice"), std::string::npos) << e;
}

TEST(SimNodeFile, ReadsEveryMember) {
  std::string err;
  // The two CPUs cover the alternative spellings: numbers and hexadecimal strings for addresses, a
  // number or "none" for the switch variant, and an object or "empty" for the application.
  auto root = fwl::sim::parseJson(R"({
    "node": 5, "gateway_ip": "127.0.0.1", "seed": 42,
    "cpus": [
      {"index": 0, "name": "DXCU-A", "boot_revision": "P0107-02",
       "flash": {"base": "0x0", "size": "0x20000"}, "protected": {"start": 0, "length": "0x2000"},
       "info_addr": "0x1000", "app_header_addr": "0x8000", "update_entry": "0x9000",
       "update_source": "0x10000", "block_size": 512, "switch_variant": 3, "app_baud": 19200,
       "loader_rates": [38400], "start_in": "application", "buffer_write": "count8",
       "app": {"revision": "P0042-07", "length": 100, "fill_seed": 9}},
      {"index": 3, "name": "DXCU-D", "switch_variant": "none", "app": "empty"}
    ],
    "faults": [{"kind": "drop", "nth": 3}, {"kind": "refuse", "req": "0x40", "fn": 11, "count": 1},
               {"kind": "deaf", "baud": 38400}, {"kind": "bitflip", "addr": "0x8100", "bit": 3}]
  })", err);
  ASSERT_TRUE(root) << err;
  NodeConfig cfg;
  ASSERT_TRUE(fwl::sim::nodeConfigFromJson(*root, cfg, err)) << err;
  EXPECT_EQ(cfg.node, 5);
  EXPECT_EQ(cfg.seed, 42u);
  ASSERT_EQ(cfg.cpus.size(), 2u);
  const auto& a = cfg.cpus[0];
  // The text P0107-02 splits into number 107 and index 2; the leading zeros do not make the number
  // octal.
  EXPECT_EQ(a.bootRevision.number, 107);
  EXPECT_EQ(a.bootRevision.index, 2);
  EXPECT_EQ(a.flashSize, 0x20000u);
  EXPECT_EQ(a.protectedLength, 0x2000u);
  EXPECT_EQ(a.infoAddr, 0x1000u);
  EXPECT_EQ(a.appHeaderAddr, 0x8000u);
  EXPECT_EQ(a.updateEntry, 0x9000u);
  EXPECT_EQ(a.updateSource, 0x10000u);
  EXPECT_EQ(a.blockSize, 512u);
  EXPECT_EQ(a.switchVariant, 3);
  EXPECT_EQ(a.appBaud, 19200u);
  EXPECT_EQ(a.loaderRates, std::vector<std::uint32_t>{38400});
  EXPECT_TRUE(a.bufferWrite8);
  EXPECT_EQ(a.app.kind, fwl::sim::AppSource::Kind::Synthetic);
  EXPECT_EQ(a.app.revision.number, 42);
  EXPECT_EQ(a.app.length, 100u);
  // "none" leaves the optional without a value, which differs from holding 0.
  EXPECT_FALSE(cfg.cpus[1].switchVariant);
  EXPECT_EQ(cfg.cpus[1].app.kind, fwl::sim::AppSource::Kind::Empty);
  ASSERT_EQ(cfg.faults.size(), 4u);
  EXPECT_EQ(cfg.faults[1].fn, 11);
  EXPECT_EQ(cfg.faults[2].baud, 38400u);
  EXPECT_EQ(cfg.faults[3].kind, fwl::sim::FaultSpec::Kind::BitFlip);
  EXPECT_EQ(cfg.faults[3].bit, 3u);
}

TEST(SimNodeFile, RejectsWhatCannotBeANode) {
  const char* cpu0 = R"({"index": 0, "name": "A"})";
  struct Case {
    std::string json;
    const char* mentions;
  };
  // Each entry is valid JSON that breaks one rule of the node file, with a word the message must
  // contain. Some rules join two members: node 250 with CPU index 7 gives 257, above the 255 that
  // fits in a byte. Others concern spelling: 3.0 is no whole number, and a rate written as a
  // string is refused although addresses may be strings.
  const Case cases[] = {
      {"[]", "expected an object"},
      {R"({"cpus": []})", "cpus"},
      {R"({"cpus": [{"name": "A"}]})", "index"},
      {R"({"cpus": [{"index": 8, "name": "A"}]})", "index"},
      {std::string(R"({"cpus": [)") + cpu0 + "," + cpu0 + "]}", "twice"},
      {R"({"cpus": [{"index": 1, "name": "A"}]})", "index 0"},
      {R"({"cpus": [{"index": 0, "name": "ABCDEFGHI"}]})", "name"},
      {R"({"cpus": [{"index": 0, "block_size": 300}]})", "block size"},
      {R"({"cpus": [{"index": 0, "block_size": 70000}]})", "block_size"},
      {R"({"cpus": [{"index": 0, "boot_revision": "107-02"}]})", "boot_revision"},
      {R"({"cpus": [{"index": 0, "info_addr": "0x40000"}]})", "information block"},
      {R"({"cpus": [{"index": 0, "flash": {"size": "0x2000000"}}]})", "size"},
      {R"({"cpus": [{"index": 0, "switch_variant": 4}]})", "switch_variant"},
      {R"({"cpus": [{"index": 0, "loader_rates": [115200]}]})", "loader_rates"},
      {R"({"cpus": [{"index": 0, "app": {"revision": "P1-1", "length": 1000000}}]})", "synthetic"},
      {R"({"cpus": [{"index": 0, "colour": "red"}]})", "colour"},
      {R"({"node": 250, "cpus": [{"index": 0}, {"index": 7}]})", "above 255"},
      {R"({"node": -1, "cpus": [{"index": 0}]})", "node"},
      {R"({"node": 1.5, "cpus": [{"index": 0}]})", "node"},
      {R"({"gateway_ip": "1.2.3", "cpus": [{"index": 0}]})", "gateway_ip"},
      {R"({"cpus": [{"index": 0}], "faults": [{"kind": "explode"}]})", "kind"},
      {R"({"cpus": [{"index": 0}], "faults": [{"kind": "drop", "nth": 1, "rate": 0.5}]})", "nth or rate"},
      {R"({"cpus": [{"index": 0}], "faults": [{"kind": "deaf"}]})", "baud"},
      {R"({"cpus": [{"index": 0}], "faults": [{"kind": "drop", "nth": 3.0}]})", "whole number"},
      {R"({"node": "0x100", "cpus": [{"index": 0}]})", "node"},
      {R"({"seed": -1, "cpus": [{"index": 0}]})", "seed"},
      {R"({"cpus": [{"index": 0, "boot_revision": {"number": 1, "index": 2, "extra": 3}}]})", "extra"},
      {R"({"cpus": [{"index": 0, "loader_rates": ["9600"]}]})", "loader_rates"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto root = fwl::sim::parseJson(c.json, err);
    // Parsing has to succeed, so that the refusal below comes from the node rules and not from the
    // JSON reader.
    ASSERT_TRUE(root) << c.json << ": " << err;
    NodeConfig cfg;
    EXPECT_FALSE(fwl::sim::nodeConfigFromJson(*root, cfg, err)) << c.json;
    EXPECT_NE(err.find(c.mentions), std::string::npos) << c.json << " -> " << err;
  }
}

TEST(SimNodeFile, FaultSpecificationsFromTheCommandLine) {
  // The same object is filled by each call in turn, so the checks after a call read only members
  // named in that call's text.
  fwl::sim::FaultSpec f;
  std::string err;
  ASSERT_TRUE(fwl::sim::parseFaultSpec("garbage:nth=4,len=9", f, err)) << err;
  EXPECT_EQ(f.kind, fwl::sim::FaultSpec::Kind::Garbage);
  EXPECT_EQ(f.nth, 4u);
  EXPECT_EQ(f.len, 9u);
  ASSERT_TRUE(fwl::sim::parseFaultSpec("corrupt:rate=0.25,req=0x21", f, err)) << err;
  EXPECT_DOUBLE_EQ(*f.rate, 0.25);
  EXPECT_EQ(f.req, 0x21);
  ASSERT_TRUE(fwl::sim::parseFaultSpec("bitflip:cpu=6,addr=0x8105,bit=7", f, err)) << err;
  EXPECT_EQ(f.kind, fwl::sim::FaultSpec::Kind::BitFlip);
  EXPECT_EQ(f.cpu, 6);
  EXPECT_EQ(f.addr, 0x8105u);
  EXPECT_EQ(f.bit, 7u);
  ASSERT_TRUE(fwl::sim::parseFaultSpec("vanish:req=0x21,nth=5,ms=20", f, err)) << err;
  EXPECT_EQ(f.kind, fwl::sim::FaultSpec::Kind::Vanish);
  EXPECT_EQ(f.ms, 20u);
  ASSERT_TRUE(fwl::sim::parseFaultSpec("powercycle:req=0x21,nth=3", f, err)) << err;
  EXPECT_EQ(f.kind, fwl::sim::FaultSpec::Kind::PowerCycle);
  ASSERT_TRUE(fwl::sim::parseFaultSpec("duplicate:rate=0.1,count=3", f, err)) << err;
  EXPECT_EQ(f.kind, fwl::sim::FaultSpec::Kind::Duplicate);
  EXPECT_EQ(f.count, 3u);
  // Covers missing names, values and required parameters, unknown keys, and values out of range.
  // nth and rate exclude each other. 0x100 and 522240 (0x7F800) both have a zero low byte, so a
  // reader that narrowed to eight bits before checking the range would take them for a valid 0.
  for (const char* bad : {"", "boom", "drop:", "drop:nth", "drop:nth=0", "drop:rate=2",
                          "drop:what=1", "deaf:baud=4800", "delay", "progfail", "garbage:len=0",
                          "refuse:fn=0x100", "drop:nth=1,rate=0.1", "bitflip:bit=522240",
                          "duplicate:count=17"}) {
    EXPECT_FALSE(fwl::sim::parseFaultSpec(bad, f, err)) << bad;
  }
}

TEST(SimNodeFile, ApplicationsPreloadedFromImageFiles) {
  namespace fx = fwl::fixtures;
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  // An image carrying its revision in the application header, and the fixture
  // writer's sample image with every segment type.
  fx::ImageLayout own;
  own.cpu = "DXCU-A";
  own.revNumber = 1234;
  own.revIndex = 5;
  // The 3000 bytes of application data lie inside the erased range of 0x1000, or 4096, bytes that
  // starts at the same address.
  own.segments = {fx::EraseRange(0x8000, 0x1000), fx::ApplicationData(0x8000, appData(1234, 5, 3000, 4))};
  // Both images stay in memory after being written, because the CRC and length values expected
  // further down are read from their headers.
  Bytes ownImage = fx::BuildImage(own);
  Bytes sample = fx::BuildImage(fx::ApplicationImage("DXCU-B", 7, 1, fx::EveryType()));
  ASSERT_TRUE(fx::WriteFile(dir + "/a.bin", ownImage));
  ASSERT_TRUE(fx::WriteFile(dir + "/b.bin", sample));
  ASSERT_TRUE(fx::WriteFile(dir + "/broken.bin", fx::BuildBrokenImage(fx::BrokenImage::WrongChecksum)));
  writeFile(dir + "/node.json",
            R"({"node": 2, "cpus": [{"index": 0, "name": "DXCU-A", "app": {"image": "a.bin"}},
                                    {"index": 1, "name": "DXCU-B", "app": {"image": "b.bin"}},
                                    {"index": 2, "name": "DXCU-C", "app": {"image": "broken.bin"}}]})");
  NodeConfig cfg;
  std::string err;
  ASSERT_TRUE(fwl::sim::loadNodeFile(dir + "/node.json", cfg, err)) << err;
  // The lambda captures cfg by reference and copies it on each call, so the second simulator sees
  // the list after the broken CPU has been removed. baseDir is the folder against which names such
  // as a.bin are resolved.
  auto options = [&] {
    fwl::sim::SimOptions o;
    o.node = cfg;
    o.baseDir = dir;
    o.serial = false;
    o.udp = true;
    o.udpPort = 0;
    return o;
  };
  // The broken image stops the start with a message.
  {
    // loadNodeFile accepted the same configuration, so image files are read and checked when the
    // simulator starts, not when the node file is loaded.
    fwl::sim::NodeSim sim(options());
    EXPECT_FALSE(sim.start(err));
    EXPECT_NE(err.find("broken.bin"), std::string::npos) << err;
  }
  cfg.cpus.pop_back();
  fwl::sim::NodeSim sim(options());
  ASSERT_TRUE(sim.start(err)) << err;
  EXPECT_EQ(sim.withNode([](Node& n) { return n.cpus()[0].mode; }), CpuMode::Application);
  EXPECT_EQ(sim.withNode([](Node& n) { return n.cpus()[1].mode; }), CpuMode::Application)
      << "the writer's application CRC-32 is the one the node computes";
  UdpClient udp(sim.udpPort());
  // The running application answers only what leads to its loader.
  auto a = udp.request(fn(0, 0x11), 2);
  ASSERT_TRUE(a) << udp.lastProblem;
  EXPECT_EQ((*a)[0], kRefused);
  // Requests address the second CPU, index 1 in the node file, as 3. An accepted request is
  // answered with its own code plus 0x80, so 0x03 comes back as 0x83.
  for (std::uint8_t cpu : {std::uint8_t{0}, std::uint8_t{3}}) {
    a = udp.request(req(0x03, cpu), 2);
    ASSERT_TRUE(a && (*a)[0] == 0x83);
  }
  a = udp.request(fn(0, 0x11), 2);
  ASSERT_TRUE(a) << udp.lastProblem;
  // The same function was refused before the 0x03 request. In its answer the revision number sits
  // in the upper half of the word and the index in the lower half.
  EXPECT_EQ(hi16(*a), 1234);
  EXPECT_EQ(lo16(*a), 5);
  a = udp.request(fn(0, 0x13), 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), fx::ReadApplicationHeader(ownImage)->crc);
  auto hdr = fx::ReadApplicationHeader(sample);
  ASSERT_TRUE(hdr);
  a = udp.request(fn(3, 0x13), 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), hdr->crc);
  a = udp.request(fn(3, 0x12), 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), hdr->length);
  a = udp.request(fn(3, 0x11), 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(hi16(*a), 7) << "the writer puts the image's revision into the application header";
  EXPECT_EQ(lo16(*a), 1);
  // Function 0x06 carries only a length, so the start has to be set beforehand. It is 0x8008
  // because the stored CRC covers the bytes from header + 8 onwards; the CRC calculated over the
  // flash must then equal the one in the header.
  ASSERT_TRUE(udp.request(fn(3, 0x00, 0x8008), 2));
  ASSERT_TRUE(udp.request(fn(3, 0x02), 2));
  a = udp.request(fn(3, 0x06, hdr->length), 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(word(*a), hdr->crc);
}

TEST(SimNodeFile, BootloaderUpdateFromTheFixtureWritersImage) {
  // The writer's update image keeps its application header at 0x20000, with the
  // new loader's revision at data 1040..1043: a CPU whose header sits there.
  namespace fx = fwl::fixtures;
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  ASSERT_TRUE(fx::WriteFile(dir + "/update.bin",
                            fx::BuildImage(fx::BootloaderUpdateImage("DXCU-A", 3, 1, 42, 7))));
  writeFile(dir + "/node.json",
            R"({"cpus": [{"index": 0, "name": "DXCU-A", "start_in": "loader",
                          "app_header_addr": "0x20000", "app": {"image": "update.bin"}}]})");
  NodeConfig cfg;
  std::string err;
  ASSERT_TRUE(fwl::sim::loadNodeFile(dir + "/node.json", cfg, err)) << err;
  fwl::sim::SimOptions o;
  o.node = cfg;
  o.baseDir = dir;
  o.serial = false;
  o.udp = true;
  o.udpPort = 0;
  fwl::sim::NodeSim sim(o);
  ASSERT_TRUE(sim.start(err)) << err;
  UdpClient udp(sim.udpPort());
  // The order matters to what follows: function 0x0A is asked only after all three requests, and
  // then has to report 42 and 7, the loader revision given to the image writer.
  ASSERT_TRUE(udp.request(req(0x03, 0)));
  ASSERT_TRUE(udp.request(req(0x04, 0, 0, 0, 0x5000)));
  auto a = udp.request(req(0xF0, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x01);
  a = udp.request(fn(0, 0x0A));
  ASSERT_TRUE(a);
  EXPECT_EQ(hi16(*a), 42);
  EXPECT_EQ(lo16(*a), 7);
  // The revision lies at data offset 1040, which is 0x410, so it is read at 0x20000 + 0x410.
  a = udp.request(req(0x22, 0, 4, 0, 0x20410));
  ASSERT_TRUE(a);
  // In memory the number comes first, so the little-endian word has 42 (0x002A) in its low half
  // and 7 in its high half, the reverse of the answer to function 0x0A.
  EXPECT_EQ(word(*a), 0x0007002Au);
  a = udp.request(fn(0, 0x11));
  ASSERT_TRUE(a);
  // All ones is also what a CPU with an empty application reports: the update image supplies no
  // application revision here.
  EXPECT_EQ(word(*a), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- child process

struct Child {
  pid_t pid = -1;
  // The reading end of the pipe. It stays open until stop or exitStatusOf closes it, after the
  // child has been waited for.
  int out = -1;
  std::string stdoutText;

  // stderr goes to /dev/null, or with stdout into the pipe.
  bool start(const std::vector<std::string>& args, bool withStderr = false) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid = fork();
    if (pid == 0) {
      // The write end is copied onto descriptor 1, and onto 2 if wanted, before both original
      // descriptors are closed; the copies keep the pipe open across execv.
      dup2(p[1], 1);
      if (withStderr) dup2(p[1], 2);
      close(p[0]);
      close(p[1]);
      if (!withStderr) dup2(open("/dev/null", O_WRONLY), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer. The other pointers refer into
      // args, which outlives the call.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
      // from the test process, and 127 differs from the 0 and 2 the tests expect.
      _exit(127);
    }
    // If the parent kept its copy of the write end, reading would never reach the end of the
    // output once the child had exited.
    close(p[1]);
    out = p[0];
    return pid > 0;
  }
  // Reads stdout until "ready" (or the time is up).
  bool waitReady(int ms) {
    // A fixed deadline: each poll gets only the time left, so output arriving in small pieces
    // cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (stdoutText.find("ready\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd pf{out, POLLIN, 0};
      // A timeout or an interrupted call goes back to the top, where the deadline decides whether
      // to go on.
      if (poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      // End of output before "ready" means the child has ended, so the wait fails at once and does
      // not use up its time.
      if (n <= 0) return false;
      stdoutText.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string value(const std::string& key) const {
    auto p = stdoutText.find(key + ": ");
    if (p == std::string::npos) return {};
    auto e = stdoutText.find('\n', p);
    return stdoutText.substr(p + key.size() + 2, e - p - key.size() - 2);
  }
  // Asks the child to end, then waits, which also releases its process entry, so it may be called
  // once per child. A child killed by the signal gives -1; a result of 0 therefore shows that the
  // program handled SIGTERM and left in order.
  int stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(SimProcess, RunsAsAProgramWithLinkTranscriptAndFaults) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  writeFile(dir + "/node.json", R"({"node": 3, "cpus": [{"index": 0, "name": "DXCU-A", "start_in": "loader"}]})");
  Child c;
  ASSERT_TRUE(c.start({FWL_NODESIM_PATH, "--node-file", dir + "/node.json", "--udp", "0", "--link",
                       dir + "/com1", "--transcript", dir + "/t.jsonl", "--fault",
                       "refuse:req=0x40,fn=0x0A,count=1", "--quiet"}));
  ASSERT_TRUE(c.waitReady(5000)) << c.stdoutText;
  std::string udpLine = c.value("udp");
  ASSERT_EQ(udpLine.rfind("127.0.0.1:", 0), 0u) << c.stdoutText;
  auto port = static_cast<std::uint16_t>(std::stoi(udpLine.substr(10)));
  UdpClient udp(port);
  auto a = udp.request(fn(0, 0x0A), 3);
  ASSERT_TRUE(a) << udp.lastProblem;
  // The fault has count=1 and is used up by this request. The same request over the serial link
  // below gets its normal answer, 0x40 + 0x80 = 0xC0, so both links share one fault count.
  EXPECT_EQ((*a)[0], kRefused);
  {
    PtyClient pty(dir + "/com1");  // through the symbolic link
    ASSERT_TRUE(pty.ok());
    a = pty.request(fn(0, 0x0A), 3);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], 0xC0);
  }
  EXPECT_EQ(c.stop(), 0);
  struct stat st{};
  // lstat looks at the link itself. stat would follow it and fail on a dangling link too, hiding
  // one that was left behind.
  EXPECT_NE(lstat((dir + "/com1").c_str(), &st), 0) << "the link is removed at the end";

  // The transcript is read only after the program has ended, when nothing more can be added to it.
  std::ifstream t(dir + "/t.jsonl");
  std::string line;
  int lines = 0, refused = 0, serialIn = 0;
  while (std::getline(t, line)) {
    std::string err;
    auto v = fwl::sim::parseJson(line, err);
    ASSERT_TRUE(v) << line << ": " << err;
    ++lines;
    EXPECT_TRUE((*v)["t"].is_number()) << line;
    if (v->value("fault", "") == "refuse") ++refused;
    if (v->value("link", "") == "serial" && v->value("dir", "") == "in") {
      ++serialIn;
      EXPECT_EQ(v->value("baud", 0), 9600);
      // The entry holds just the eight data bytes, without identifier and CRC: request 0x40, CPU
      // 0, function 0x0A, then zeros.
      EXPECT_EQ(v->value("data", ""), "40000a0000000000");
    }
  }
  EXPECT_GE(lines, 5);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(serialIn, 1);
}

// For argument lists that make the program end by itself, since the wait has no time limit. The
// pipe is closed only afterwards: without a reader, a child still writing could be ended by
// SIGPIPE and give -1 in place of its own status.
int exitStatusOf(const std::vector<std::string>& args) {
  Child c;
  if (!c.start(args)) return -1;
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimProcess, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--bogus"}, 2},
      {{"--udp", "70000"}, 2},
      {{"--udp", "-1"}, 2},
      {{"--node", "256"}, 2},
      {{"--node", "0x100"}, 2},
      {{"--seed", "-1"}, 2},
      {{"--run-for", "ten"}, 2},
      {{"--fault", "drop:nth=0"}, 2},
      {{"--fault"}, 2},
      {{"--node-file", "/nonexistent/x.json"}, 2},
      {{"--no-serial"}, 2},                                   // neither link
      {{"--no-serial", "--link", "/tmp/x", "--udp", "0"}, 2},  // a link to no pseudo-terminal
      {{"--bind", "10.0.0.1", "--udp", "0"}, 2},
      {{"--link", ""}, 2},
  };
  for (const auto& c : cases) {
    // The program path comes first because Child::start uses the first argument both as the file
    // to run and as its argv[0].
    std::vector<std::string> args{FWL_NODESIM_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(exitStatusOf(args), c.status) << shown;
  }
}

TEST(SimProcess, TheStartUpSummaryNamesOnlyTheLinksOpened) {
  for (const bool serial : {true, false}) {
    Child c;
    // --run-for makes the program end without a signal, which lets the loop below read to the end
    // of the output.
    std::vector<std::string> args{FWL_NODESIM_PATH, "--run-for", "1"};
    if (!serial) args.insert(args.end(), {"--no-serial", "--udp", "0"});
    ASSERT_TRUE(c.start(args, true));
    std::string all;
    char buf[512];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    // The child may already have ended by now. Until it is waited for its process entry remains,
    // so the signal does no harm and its own exit status is still delivered.
    EXPECT_EQ(c.stop(), 0);
    // Comparing two truth values checks both directions: the word must appear when the link is
    // open and be absent when it is not.
    EXPECT_EQ(all.find("serial") != std::string::npos, serial) << all;
    EXPECT_EQ(all.find("gateway") != std::string::npos, !serial) << all;
  }
}

TEST(SimProcess, KeepsItsMemoryFromOneRunToTheNext) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  const std::string memory = dir + "/node.mem";
  // The first run's CPU holds an application; the second describes it empty, so
  // what it reports can only come from the memory file.
  writeFile(dir + "/first.json",
            R"({"cpus": [{"index": 0, "name": "DXCU-A", "app": {"revision": "P0042-07", "length": 4000}}]})");
  writeFile(dir + "/second.json", R"({"cpus": [{"index": 0, "name": "DXCU-A"}]})");
  struct Seen {
    std::uint32_t status = 0;
    std::uint32_t revision = 0;
    // Stays -1 if the program could not be started, which no successful run returns.
    int exit = -1;
  };
  auto run = [&](const std::string& nodeFile, bool withMemory) {
    Seen seen;
    std::vector<std::string> args{FWL_NODESIM_PATH, "--node-file", nodeFile, "--no-serial", "--udp", "0", "--quiet"};
    if (withMemory) args.insert(args.end(), {"--memory", memory});
    Child c;
    if (!c.start(args)) return seen;
    if (c.waitReady(5000)) {
      UdpClient udp(static_cast<std::uint16_t>(std::stoi(c.value("udp").substr(10))));
      // The status is asked first, because the next request moves the CPU into its loader and
      // would change what the status says about it.
      if (auto a = udp.request(req(0x02, 0))) seen.status = word(*a);
      udp.request(req(0x03, 0));  // into the loader, which reads the revision
      if (auto a = udp.request(fn(0, 0x11))) seen.revision = word(*a);
    }
    seen.exit = c.stop();
    return seen;
  };
  constexpr std::uint32_t kLoaderRuns = 1, kAppValid = 8;
  // A control run without the memory file: the second description alone gives no valid application
  // and a revision of all ones.
  Seen fresh = run(dir + "/second.json", false);
  EXPECT_EQ(fresh.status & kAppValid, 0u);
  EXPECT_EQ(fresh.revision, 0xFFFFFFFFu);

  Seen first = run(dir + "/first.json", true);
  EXPECT_EQ(first.exit, 0);
  // Masking with both bits and comparing with one demands a valid application and a loader that is
  // not running: a status of 8 passes, 9 does not.
  EXPECT_EQ(first.status & (kLoaderRuns | kAppValid), kAppValid);
  EXPECT_EQ(first.revision, (42u << 16) | 7u);
  NodeConfig cfg;
  std::string err;
  ASSERT_TRUE(fwl::sim::loadNodeFile(dir + "/second.json", cfg, err)) << err;
  std::vector<fwl::sim::CpuMemory> saved;
  // The file saved under the first description also loads under the second, which differs only in
  // its application. The flash size is another matter, as the smaller node below shows.
  ASSERT_TRUE(fwl::sim::loadNodeMemory(memory, cfg, saved, err)) << err;

  Seen second = run(dir + "/second.json", true);
  EXPECT_EQ(second.exit, 0);
  EXPECT_EQ(second.status & (kLoaderRuns | kAppValid), kAppValid) << "the saved application starts";
  EXPECT_EQ(second.revision, (42u << 16) | 7u);

  // A memory file that does not fit the node, or is cut short, stops the start.
  writeFile(dir + "/small.json", R"({"cpus": [{"index": 0, "flash": {"size": "0x20000"}}]})");
  EXPECT_EQ(exitStatusOf({FWL_NODESIM_PATH, "--node-file", dir + "/small.json", "--no-serial", "--udp", "0",
                          "--memory", memory}),
            2);
  std::string bytes;
  {
    std::ifstream in(memory, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Makes sure the offsets cut out below exist; substr throws if its start lies beyond the end.
  ASSERT_GT(bytes.size(), 100u);
  // The edits follow the layout of the file: eight bytes of identification, a four-byte
  // little-endian CPU count at offset 8, and the first CPU's index at offset 12. The explicit
  // lengths are needed because a string built from a literal alone would stop at the first zero
  // byte.
  const std::string damaged[] = {
      bytes.substr(0, bytes.size() - 1),                                 // cut short
      bytes + "x",                                                       // trailing bytes
      "XXXXXXXX" + bytes.substr(8),                                      // not a memory file
      bytes.substr(0, 8) + std::string("\x02\0\0\0", 4) + bytes.substr(12),  // two CPUs claimed
      bytes.substr(0, 12) + std::string("\x05", 1) + bytes.substr(13),  // a CPU index the node lacks
  };
  for (const auto& d : damaged) {
    writeFile(memory, d);
    EXPECT_FALSE(fwl::sim::loadNodeMemory(memory, cfg, saved, err)) << d.size();
  }
  // The loop leaves its last damaged version in place, the one with CPU index 5, so this start
  // runs into that file.
  EXPECT_EQ(exitStatusOf({FWL_NODESIM_PATH, "--node-file", dir + "/second.json", "--no-serial", "--udp", "0",
                          "--memory", memory}),
            2);
}

}  // namespace
