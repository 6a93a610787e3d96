#pragma once
// The one object that owns the whole system: the shared records and every
// module. Front-ends and tests create one instance over their platform objects.

#include "display/hmi.h"
#include "files/interpreter.h"
#include "files/settings_file.h"
#include "flash/m16flash.h"
#include "link/qz_ether.h"
#include "link/uart.h"
#include "link/udp.h"
#include "queue/com_queue.h"
#include "sequencer/commands.h"
#include "sequencer/link_session.h"
#include "sequencer/mcycle.h"
#include "sequencer/records.h"

namespace fwl {

class Panel;
class SerialPort;
class SocketApi;
class SystemInfo;

struct PlatformDeps {
  Panel& panel;
  SerialPort& serial;
  SocketApi& sockets;
  SystemInfo& system;
};

class FirmwareLoader {
 public:
  explicit FirmwareLoader(PlatformDeps deps)
      : panel(deps.panel), serial(deps.serial), sockets(deps.sockets), system(deps.system) {
    // An answer of another kind of request never completes the one waiting.
    cq.SetStaleAnswerTest(&M16Flash::StaleAnswer);
  }
  FirmwareLoader(const FirmwareLoader&) = delete;
  FirmwareLoader& operator=(const FirmwareLoader&) = delete;

  Panel& panel;
  SerialPort& serial;
  SocketApi& sockets;
  SystemInfo& system;

  // The modules of the lower layers get the parts of the records and the
  // modules they use; the queue and the links refer to each other (the queue
  // sends through the links, the links read the queue's clock and channel).
  Records rec;
  Hmi hmi{panel, rec.panelMain};
  ComQueue cq{uart, udp, ether, rec.UserData, FrameFlags{rec.ubMcFlag, rec.ubMcFlag1}};
  Uart uart{serial, hmi, rec.host, FrameFlags{rec.ubMcFlag, rec.ubMcFlag1}, cq.udCqTimerCnt};
  Udp udp{sockets, hmi, rec.host};
  QzEther ether{udp, cq.ubCqDataChannel, FrameFlags{rec.ubMcFlag, rec.ubMcFlag1}};
  M16Flash flash{cq, rec.UserData};
  Link link{rec, uart, udp, cq, flash};
  Mcycle mcycle{*this};
  SettingsFile settings{panel, hmi, rec.host, rec.panelMain};
  Commands cmd{*this};
  Interpreter interp{panel, hmi,
                     OpenFirmwareRecords{rec.ContData, rec.ImgFileData, rec.ubMcFlag1, rec.ubMcAccessLevel,
                                         rec.ubMcCpuCounter, rec.panelMain}};
};

}  // namespace fwl
