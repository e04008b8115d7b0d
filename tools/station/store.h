// The station's database: one row per frame (a reading), one per reception
// of it by a gateway, and the count of each kind of datagram turned away.
// Written in WAL mode, one transaction per batch of datagrams, so a station
// killed at any moment leaves a database that opens and holds every batch
// it acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vantorel/frame_input.h"
#include "vantorel/frames.h"

struct sqlite3;
struct sqlite3_stmt;

namespace station {

struct Reception {
  std::string gateway;  // 16 hex digits
  int64_t time_us = 0;  // the station's clock when the datagram arrived
  vantorel::RadioInfo radio;
};

// A stored reading, as the --json events and the exports show it.
struct Reading {
  int64_t id = 0;
  bool is_new = false;  // false: a reception of a reading already stored
  std::string uid;
  unsigned sequence = 0;
  std::string kind;
  std::string meter;                       // "ok", "no answer from meter", "meter answer failed CRC"
  std::vector<std::string> names, values;  // exact decimals
  int64_t first_us = 0;
};

class Store {
 public:
  // Opens (creating if needed) the database; false with the reason.
  bool open(const std::string &path, bool writable, std::string &error);
  ~Store();

  bool begin(std::string &error);
  bool commit(std::string &error);
  void rollback();

  // Stores a good frame heard by one gateway. The same frame again within
  // the merge window is the same reading: only a reception is added (none
  // if that gateway's reception of it is already stored).
  bool add(const vantorel::Frame &f, const uint8_t *bytes, const Reception &rx, Reading &out, std::string &error);
  bool count_reject(const std::string &reason, uint64_t n, std::string &error);

  sqlite3 *db() const { return db_; }

 private:
  bool exec(const char *sql, std::string &error);
  sqlite3_stmt *prepare(const char *sql, std::string &error);

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *find_ = nullptr, *insert_reading_ = nullptr, *insert_rx_ = nullptr, *reject_ = nullptr;
};

// Frames that are byte for byte the same within this time are one frame
// heard twice; the sequence wraps after 65536 cycles (about 4.7 days).
constexpr int64_t kMergeWindowUs = 600LL * 1000000;

std::string iso_time(int64_t us);                       // "2026-12-18T23:10:00.123456Z"
bool parse_time(const std::string &text, int64_t &us);  // ISO 8601 (date, or date and time, Z) or Unix seconds

}  // namespace station
