// DVB service information (EN 300 468): the SDT's service names, the text encoding of DVB
// strings, and the table_id and repetition rules of the SI PIDs 0x10..0x14.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sw::ts {

struct SDTService {
  uint16_t ServiceID = 0;
  uint8_t Type = 0;  // service_type of the service descriptor; 0 without one
  std::string Provider;
  std::string Name;
};

struct SDT {
  uint8_t TableID = 0;  // 0x42 actual, 0x46 other
  uint16_t TransportStreamID = 0;
  uint16_t OriginalNetworkID = 0;
  uint8_t Version = 0;
  uint8_t Section = 0;
  uint8_t LastSection = 0;
  std::vector<SDTService> Services;  // section order
};

// Parses an SDT section (actual or other) whose CRC the caller has checked.
std::optional<SDT> parseSDT(std::span<const uint8_t> section);

// A DVB string as UTF-8: the character table selector is read (ISO 8859 parts are taken as
// Latin-1, 0x15 as UTF-8; in the default table an accent byte becomes a combining accent after
// its letter), emphasis and control codes are dropped.
std::string dvbText(std::span<const uint8_t> b);

// The SI PIDs this analyzer checks, as indexes 0..4 for PIDs 0x10..0x14.
enum SITable : uint8_t { kSINIT = 0, kSISDT, kSIEIT, kSIRST, kSITDT, kSICount };

// Whether table_id may appear on SI PID 0x10 + which.
bool siTableAllowed(int which, uint8_t tableID);

// The longest gap (ms) allowed between two sections of a table, or 0 when the table has no
// maximum: 10 s for NIT, BAT and the "other" tables, 2 s for SDT and EIT present/following
// actual, 30 s for TDT and TOT.
double siMaxGapMs(uint8_t tableID);

// The shortest gap (ms) allowed between two sections of one table.
constexpr double kSIMinGapMs = 25;

}  // namespace sw::ts
