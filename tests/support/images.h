#pragma once
// Firmware files built in memory for the tests, and opening them in a loader.

#include <cstdint>
#include <string>
#include <vector>

#include "sequencer/firmware_loader.h"
#include "sim/fixtures/image_writer.h"

namespace fwl::test {

// A bootloader update image for DXCU-A (P0900-01): the updater program at the
// application header 0x8000 and the new bootloader (revision bootNo-bootIdx)
// at 0x20000, with one erase range over both.
fixtures::ImageLayout BootUpdateImage(std::uint16_t bootNo, std::uint16_t bootIdx);

// A container holding these images, each under its CPU's name.
std::vector<std::uint8_t> ContainerOf(const std::vector<fixtures::ImageLayout>& layouts);

// Opens a container of these images in the loader as the file `name`, as if
// read from disk; false where the loader refused it.
bool OpenImages(FirmwareLoader& fl, const std::vector<fixtures::ImageLayout>& layouts, const std::string& name);

}  // namespace fwl::test
