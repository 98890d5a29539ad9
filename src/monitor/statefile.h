#pragma once

// The state file: its records, what it holds once read, and how it is read and written (regular
// files only; written through a 0600 temporary file that is synced and renamed into place).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "monitor/manager.h"

namespace sw::monitor {

// The state file as read; absent keys stay unset.
struct StateFile {
  std::optional<std::vector<StreamSpec>> streams;
  std::optional<monitor::Thresholds> defaultTh;
  std::optional<monitor::SNMPConfig> snmp;
  std::optional<bool> audioDefault;
  std::optional<monitor::AccessConfig> access;
  std::vector<std::string> groupOrder;
  std::optional<int64_t> thumbSec;
};

// Invalid UTF-8 is read as U+FFFD; a JSON null is an empty state.
Result<StateFile> DecodeState(const std::string& text);

// Whole seconds in the duration notation, also beyond what a Duration holds.
std::string SecondsText(int64_t sec);

struct StateRead {
  bool notExist = false;
  bool notRegular = false;  // a directory, FIFO, device...: never read nor renamed
  Result<std::string> data = std::string();
};

// Reads a regular file. Anything else is refused without reading it (a FIFO would block the
// open or the read forever).
StateRead ReadStateFile(const std::string& path);

// Writes j to path, creating its directory. When the new state lists no stream, the file it
// replaces is kept as path.bak if it listed any. Failures are warned, never fatal.
void SaveState(const std::string& path, const Json& j, bool noStreams);

}  // namespace sw::monitor
