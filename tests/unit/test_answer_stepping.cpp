// Answer-driven stepping (UserData.fastStepping) in virtual time: the same
// runs with and without it, against the scripted node on the in-memory serial
// line and gateway, must send the same requests in the same order and end the
// same way; only the number of ticks they take may differ. Tick-counted waits,
// time-outs and retries keep their ticks.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/fixtures/image_writer.h"
#include "support/cpu_records.h"
#include "support/fake_target.h"
#include "support/images.h"
#include "support/open_link_rig.h"

namespace fwl {
namespace {

using test::Bytes;
using test::Data8;
namespace fx = fixtures;

constexpr std::uint8_t kNode = 3;

// How the node's answers reach the tool, beyond the plain answer.
enum class Delivery {
  Plain,
  InPieces,  // every answer frame in two parts, a tick apart
  Burst,     // every answer twice, back to back in one read
  Faults,    // seeded: every 7th answer dropped, every 11th corrupted
};

const char* Name(Delivery d) {
  switch (d) {
    case Delivery::Plain: return "plain";
    case Delivery::InPieces: return "in pieces";
    case Delivery::Burst: return "burst";
    case Delivery::Faults: return "faults";
  }
  return "?";
}

// What a run left: everything but its timing, and its timing.
struct RunResult {
  std::vector<Bytes> requests;    // flash requests as the node got them, in order
  std::vector<std::uint32_t> at;  // the tool's clock at each
  std::vector<std::string> log;
  RunState flash = RunState::None;
  long ticks = 0;
  long fwLoadWaitTicks = 0;  // ticks spent in the connect's firmware-load wait
};

// One flash over the serial line, a fresh loader and node for each run.
struct FlashRun : test::OpenLinkRig {
  FlashRun() : OpenLinkRig(kNode) {}

  RunResult Flash(bool fast, bool blockMode, Delivery delivery, std::uint32_t appBytes = 6000) {
    RunResult out;
    if (!OpenLink()) {
      ADD_FAILURE() << "COM1 did not open";
      return out;
    }
    node.Attach(peer, line, 0x580 + kNode);
    test::FakeCpu& c = node.cpus[0];
    c.address = 0;
    c.name = "DXCU-A";
    c.blockSize = 1024;
    auto d = test::ConnectedCpu(0, "DXCU-A", blockMode);
    d.udAppHeaderAddr = 0x8000;
    d.uwBlockSize = 1024;
    d.udAppLength = c.AppLength();
    test::SetConnected(fl->rec, {d});
    if (!test::OpenImages(*fl, {fx::ApplicationImage("DXCU-A", 300, 1, {.appBytes = appBytes})}, "t.fct")) {
      ADD_FAILURE() << "image did not open";
      return out;
    }
    fl->rec.UserData.fastStepping = fast;
    Deliver(delivery);
    MarkLog();
    fl->rec.outcome.BeginFlash();
    fl->mcycle.McycleSignalQueuePut(SIG_FLASH);
    auto& r = fl->rec;
    for (long i = 0; i < 2'000'000; ++i) {
      Step();
      ++out.ticks;
      if (i > 0 && r.uwMcycleState == MC_STATE_IDLE && r.swStackPointer == 0) break;
    }
    rig.Drain();
    for (const auto& s : node.seen) {
      out.requests.push_back(s.req);
      out.at.push_back(s.ms);
    }
    out.log = NewLines();
    out.flash = r.outcome.flash;
    return out;
  }

  // The node answers through `delivery`; answers kept back go out on later ticks.
  void Deliver(Delivery delivery) {
    peer.onRequest = [this, delivery](const Bytes& req) -> std::optional<Bytes> {
      ++count_;
      auto a = node.Handle(peer, req);
      if (!a) return std::nullopt;
      Data8 d{};
      std::copy_n(a->begin(), 8, d.begin());
      Bytes frame = test::SerialDataFrame(0x580 + kNode, d);
      switch (delivery) {
        case Delivery::Plain: return a;
        case Delivery::InPieces:
          line.device.Write(frame.data(), 5);
          later_.push_back(Bytes(frame.begin() + 5, frame.end()));
          return std::nullopt;
        case Delivery::Burst:
          frame.insert(frame.end(), frame.begin(), frame.end());
          line.device.Write(frame.data(), frame.size());
          return std::nullopt;
        case Delivery::Faults:
          if (count_ % 7 == 0) return std::nullopt;
          if (count_ % 11 == 0) frame[6] ^= 0x20;
          line.device.Write(frame.data(), frame.size());
          return std::nullopt;
      }
      return a;
    };
  }

  void Step() {
    node.now = fl->cq.udCqTimerCnt;
    node.Pump(peer);
    while (!later_.empty()) {
      line.device.Write(later_.front().data(), later_.front().size());
      later_.pop_front();
    }
    peer.Step();
    LinkRig::Tick();
    fl->hmi.HmiGetQueue();
    fl->hmi.HmiGetQueue();
  }

  test::FakeTarget node;

 private:
  std::deque<Bytes> later_;
  long count_ = 0;
};

// Everything but the timing is the same; a plain run is faster with the option.
void ExpectSameButTiming(const RunResult& ticked, const RunResult& fast) {
  EXPECT_EQ(fast.requests, ticked.requests);
  EXPECT_EQ(fast.log, ticked.log);
  EXPECT_EQ(fast.flash, ticked.flash);
}

TEST(AnswerDrivenStepping, FlashSendsTheSameRequestsInTheSameOrder) {
  for (const bool blockMode : {true, false}) {
    for (const Delivery delivery : {Delivery::Plain, Delivery::InPieces, Delivery::Burst, Delivery::Faults}) {
      SCOPED_TRACE(std::string(blockMode ? "block mode, " : "buffer mode, ") + Name(delivery));
      FlashRun a;
      FlashRun b;
      const RunResult ticked = a.Flash(false, blockMode, delivery);
      const RunResult fast = b.Flash(true, blockMode, delivery);
      ASSERT_GT(ticked.requests.size(), 3u);
      ExpectSameButTiming(ticked, fast);
      if (delivery == Delivery::Plain || delivery == Delivery::InPieces) {
        EXPECT_EQ(ticked.flash, RunState::Ok);
      }
      // Without the option every exchange costs at least three ticks (the
      // request leaves in the tick after its step, its answer is taken in a
      // tick after that); with it one, the answer's own tick.
      if (delivery == Delivery::Plain) {
        EXPECT_LT(fast.ticks * 2, ticked.ticks) << fast.ticks << " vs " << ticked.ticks;
      }
    }
  }
}

TEST(AnswerDrivenStepping, TimeOutsAndRetriesKeepTheirTicks) {
  // A node silent to program requests: each is repeated after its time-out,
  // then the block is tried again, then the run fails.
  auto run = [](bool fast) {
    FlashRun f;
    f.node.fault = test::Fault::Silence;
    f.node.faultCode = 0x21;
    return f.Flash(fast, true, Delivery::Plain, 600);
  };
  const RunResult ticked = run(false);
  const RunResult fast = run(true);
  ExpectSameButTiming(ticked, fast);
  EXPECT_EQ(ticked.flash, RunState::Failed);
  // The clock between a program request and the next request is the same.
  auto gaps = [](const RunResult& r) {
    std::vector<std::uint32_t> g;
    for (std::size_t i = 0; i + 1 < r.requests.size(); ++i)
      if (r.requests[i][0] == 0x21) g.push_back(r.at[i + 1] - r.at[i]);
    return g;
  };
  const auto g0 = gaps(ticked);
  const auto g1 = gaps(fast);
  ASSERT_GE(g0.size(), 6u);
  ASSERT_EQ(g1.size(), g0.size());
  // The queue repeats a request the first tick past its answer time (Time2,
  // 200 ms) and sends the repetition in the tick after, in both modes; only
  // a new request after the last repetition failed leaves at once with the
  // option. No time-out fires before its time, none later than without it.
  const std::uint32_t time2 = 200;
  for (std::size_t i = 0; i < g0.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(g1[i], time2);
    EXPECT_LE(g1[i], g0[i]);
    EXPECT_EQ(g1[i] == time2 + 4, g0[i] == time2 + 4) << "a repetition of the queue";
  }
}

// A connect through the scan, over the serial line or the gateway.
struct ConnectRun {
  test::LinkRig lr;
  test::ScriptedSerialPeer peer{lr.line.device, kNode};
  test::FakeTarget node;

  RunResult Connect(bool fast, bool udp) {
    RunResult out;
    node.Add(test::LoaderWithApplication(0));
    FirmwareLoader& fl = lr.StartAccepted();
    auto& u = fl.rec.UserData;
    if (udp) {
      if (!lr.OpenUdp(kNode)) {
        ADD_FAILURE() << "no gateway socket";
        return out;
      }
    } else {
      u.ubNode = kNode;
      u.uwComPort = 1;
      u.ubChannel = CHANNEL_SERIAL;
    }
    u.fastStepping = fast;
    node.Attach(peer, lr.line, 0x580 + kNode);
    lr.rig.Drain();
    const std::size_t mark = lr.rig.LogLines().size();
    fl.mcycle.McycleSignalQueuePut(SIG_CONNECT);
    auto& r = fl.rec;
    const auto loadWait = State(udp ? MachineId::ConnectUdp : MachineId::ConnectCom, ConnectStep::FirmwareLoadWait);
    for (long i = 0; i < 200'000; ++i) {
      node.now = fl.cq.udCqTimerCnt;
      if (udp) node.GatewayStep(lr, kNode);
      else peer.Step();
      if (r.uwMcycleState == loadWait) ++out.fwLoadWaitTicks;
      lr.Tick();
      ++out.ticks;
      if (i > 0 && r.uwMcycleState == MC_STATE_IDLE && r.swStackPointer == 0 && r.ubMcSignalQueueCounter == 0) break;
    }
    lr.rig.Drain();
    for (const auto& s : node.seen) out.requests.push_back(s.req);
    const auto all = lr.rig.LogLines();
    out.log.assign(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
    out.flash = (r.ubMcFlag[1] & MF1_TARGET_CONNECTED) ? RunState::Ok : RunState::Failed;
    return out;
  }
};

TEST(AnswerDrivenStepping, ConnectKeepsItsRequestsAndItsCountedWait) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "gateway" : "serial line");
    ConnectRun a;
    ConnectRun b;
    const RunResult ticked = a.Connect(false, udp);
    const RunResult fast = b.Connect(true, udp);
    ASSERT_EQ(ticked.flash, RunState::Ok);
    ExpectSameButTiming(ticked, fast);
    // The loader's restart in firmware-load mode is waited for in ticks.
    EXPECT_GT(ticked.fwLoadWaitTicks, 1000);
    EXPECT_EQ(fast.fwLoadWaitTicks, ticked.fwLoadWaitTicks);
    EXPECT_LT(fast.ticks, ticked.ticks);
  }
}

TEST(AnswerDrivenStepping, OffByDefaultAndSetFromTheSettingsPanel) {
  test::LoaderRig rig;
  FirmwareLoader& fl = rig.StartAccepted();
  const int ps = fl.rec.panelSett;
  EXPECT_FALSE(fl.rec.UserData.fastStepping);
  // Off: a pass does nothing and says nothing runs.
  EXPECT_FALSE(fl.mcycle.AnswerPass());
  fl.cmd.CMD_SETTINGS_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(rig.panel.GetCtrlVal(ps, SETT_FAST_STEPPING), 0);
  rig.panel.SetCtrlVal(ps, SETT_FAST_STEPPING, 1);
  fl.cmd.CMD_SETT_OK_Callback(ps, 0, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_TRUE(fl.rec.UserData.fastStepping);
  // The panel shows it again when opened, and OK keeps it.
  fl.cmd.CMD_SETTINGS_Callback(rig.Main(), 0, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_EQ(rig.panel.GetCtrlVal(ps, SETT_FAST_STEPPING), 1);
  fl.cmd.CMD_SETT_OK_Callback(ps, 0, EVENT_COMMIT, nullptr, 0, 0);
  EXPECT_TRUE(fl.rec.UserData.fastStepping);
}

}  // namespace
}  // namespace fwl
