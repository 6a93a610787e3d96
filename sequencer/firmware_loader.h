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
      : panel(deps.panel), serial(deps.serial), sockets(deps.sockets), system(deps.system) {}
  FirmwareLoader(const FirmwareLoader&) = delete;
  FirmwareLoader& operator=(const FirmwareLoader&) = delete;

  Panel& panel;
  SerialPort& serial;
  SocketApi& sockets;
  SystemInfo& system;

  Records rec;
  Hmi hmi{*this};
  ComQueue cq{*this};
  Uart uart{*this};
  Udp udp{*this};
  QzEther ether{*this};
  M16Flash flash{*this};
  Link link{rec, uart, udp, cq, flash};
  Mcycle mcycle{*this};
  SettingsFile settings{*this};
  Commands cmd{*this};
  Interpreter interp{*this};
};

}  // namespace fwl
