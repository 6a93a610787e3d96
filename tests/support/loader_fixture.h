#pragma once
// A fresh system over the headless panel, null links and fixed host facts.

#include <memory>
#include <string>
#include <vector>

#include "platform/headless/headless_panel.h"
#include "platform/headless/null_links.h"
#include "platform/system_info.h"
#include "sequencer/firmware_loader.h"

namespace fwl::test {

struct LoaderRig {
  HeadlessPanel panel;
  NullSerialPort nullSerial;
  NullSocketApi nullSockets;
  FixedSystemInfo system;
  SerialPort* serial = &nullSerial;
  SocketApi* sockets = &nullSockets;
  std::unique_ptr<FirmwareLoader> loader;

  // Builds the loader; call after pointing serial/sockets at other doubles if needed.
  FirmwareLoader& Make() {
    loader = std::make_unique<FirmwareLoader>(PlatformDeps{panel, *serial, *sockets, system});
    return *loader;
  }
  // Builds the loader and runs start-up (settings from system.dir), terms not yet answered.
  FirmwareLoader& Start(const std::vector<std::string>& args = {}) {
    Make();
    loader->cmd.Startup(args);
    return *loader;
  }
  // Start-up with the terms accepted.
  FirmwareLoader& StartAccepted(const std::vector<std::string>& args = {}) {
    Start(args);
    loader->cmd.INTRO_CMD_ACCEPT_Callback(loader->rec.panelIntro, 0, EVENT_COMMIT, nullptr, 0, 0);
    return *loader;
  }
  int Main() const { return loader->rec.panelMain; }
  std::vector<std::string> LogLines() { return panel.Lines(Main(), MAIN_LOG); }
  // Moves every queued display entry onto the panel.
  void Drain() {
    while (loader->hmi.uwHiQueueCounter != 0) loader->hmi.HmiGetQueue();
  }
};

}  // namespace fwl::test
