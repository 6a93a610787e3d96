#pragma once
// Control numbers of the Qt panels beyond those the logic addresses itself
// (platform/panel.h). The .ui files carry every number in the dynamic property
// "ctrlId" of the widget.

#include "platform/panel.h"

namespace fwl {

// Main panel: which target command sits on which of the three target-command buttons.
inline constexpr int MAIN_CMD_FLASH_ALL = MAIN_CMD_TARGET_A;     // 4
inline constexpr int MAIN_CMD_ERASE_ALL = MAIN_CMD_TARGET_B;     // 7
inline constexpr int MAIN_CMD_TARGET_RESET = MAIN_CMD_TARGET_C;  // 8
inline constexpr int MAIN_CMD_SETTINGS = 26;
inline constexpr int MAIN_CMD_EXIT = 27;
inline constexpr int MAIN_CMD_OPEN_FW = 28;
inline constexpr int MAIN_CMD_LOG_CLR = 29;
inline constexpr int MAIN_CMD_LOG_SAVE = 30;
inline constexpr int MAIN_CMD_TEST = 31;
inline constexpr int MAIN_STATUS_LINE = 32;  // the window's own notes: why a port would not open, ...
inline constexpr int MAIN_CMD_STOP = 33;     // stops the running sequence, as Escape does
inline constexpr int MAIN_FW_FILE_INFO = 34;  // the opened file's name and container version

// Settings panel buttons.
inline constexpr int SETT_CMD_OK = 21;
inline constexpr int SETT_CMD_HELP = 22;

// Settings panel: assigning a serial device to a COM number (kept in Tessarin.ini).
inline constexpr int SETT_COM_NUMBER = 23;       // ring, COM1..COM8
inline constexpr int SETT_COM_DEVICE = 24;       // the device: chosen from the scan or typed
inline constexpr int SETT_CMD_SCAN_PORTS = 25;
inline constexpr int SETT_CMD_ASSIGN_PORT = 26;
inline constexpr int SETT_COM_STATUS = 27;       // what the assignment did, or why not

// Terms panel buttons.
inline constexpr int INTRO_CMD_ACCEPT = 2;
inline constexpr int INTRO_CMD_DISCARD = 3;

// CPU table: the column that holds the per-CPU progress bar during a flash.
inline constexpr int CPU_TABLE_PROGRESS_COLUMN = 3;
// CPU table: the column that says what each CPU needs, or what the last run did to it.
inline constexpr int CPU_TABLE_STATE_COLUMN = 4;

}  // namespace fwl
