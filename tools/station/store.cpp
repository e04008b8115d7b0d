/*
 * Keeps decoded meter frames in SQLite, merging copies of one frame heard by several gateways into
 * one reading with a reception row per gateway. A writable open creates the tables and prepares
 * the four statements that add and count_reject reuse; a read-only open prepares none, so it
 * serves only queries through db(). Callers bracket a batch with begin and commit; outside a
 * transaction SQLite commits each statement by itself. After a failed add the caller has to roll
 * back, since the reading may already be inserted without its reception. The time helpers convert
 * between microseconds since 1970 and UTC text.
 */
#include "store.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sqlite3.h>

namespace station {

namespace {

// Runs at each writable open, so every statement has to tolerate existing tables. IF NOT EXISTS
// leaves an old table as it is: a column added here does not reach databases already created.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS readings ("
    "  id INTEGER PRIMARY KEY,"
    "  uid TEXT NOT NULL,"
    "  sequence INTEGER NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  meter TEXT NOT NULL,"
    "  error_code INTEGER,"   // 10000 or 10001 when the meter failed, else NULL
    "  names TEXT NOT NULL,"  // "U1 U2 U3"
    "  vals TEXT NOT NULL,"   // the exact decimals, "230.5 231.6999 229.8999"
    "  v1 REAL, v2 REAL, v3 REAL, v4 REAL,"
    "  first_us INTEGER NOT NULL,"  // first reception, station clock, microseconds since 1970
    "  frame BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS readings_by_node ON readings (uid, sequence);"
    "CREATE TABLE IF NOT EXISTS receptions ("
    "  id INTEGER PRIMARY KEY,"
    "  reading INTEGER NOT NULL REFERENCES readings (id),"
    "  gateway TEXT NOT NULL,"
    "  time_us INTEGER NOT NULL,"
    "  gw_time TEXT,"  // the gateway's own time of the reception (rxpk time), if it has one
    "  tmst INTEGER,"
    "  freq_mhz REAL, datr TEXT, codr TEXT, rssi_dbm REAL, snr_db REAL,"
    "  UNIQUE (reading, gateway));"
    "CREATE TABLE IF NOT EXISTS rejected ("
    "  reason TEXT PRIMARY KEY,"
    "  count INTEGER NOT NULL);";

}  // namespace

bool Store::exec(const char *sql, std::string &error) {
  char *msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  // SQLite allocates msg, so it is copied into error before being freed; sqlite3_free accepts
  // null.
  error = msg ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return false;
}

// Leaves error untouched on success, so open can prepare several statements in a row and still
// report an earlier failure.
sqlite3_stmt *Store::prepare(const char *sql, std::string &error) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return nullptr;
  }
  return s;
}

bool Store::open(const std::string &path, bool writable, std::string &error) {
  const int flags = writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it stays in db_ for the message
    // here and for the destructor to close.
    error = "cannot open '" + path + "': " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  // Another program reading the database (an export while the station
  // runs) holds it for a moment at most.
  sqlite3_busy_timeout(db_, 5000);
  if (!writable) {
    // Opening does not yet read the file, so a wrong one shows up only here. Compiling the query
    // needs the readings table but no rows: an empty station database passes.
    sqlite3_stmt *probe = prepare("SELECT 1 FROM readings LIMIT 1", error);
    if (!probe) {
      error = "'" + path + "' is no station database (" + error + ")";
      return false;
    }
    sqlite3_finalize(probe);
    return true;
  }
  // WAL: a commit is one append, readers never block the writer, and a kill
  // at any point leaves the last committed state. NORMAL syncs at
  // checkpoints: a killed process loses nothing it committed (a power cut
  // may lose the last commits, never the file).
  if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error) || !exec(kSchema, error)) {
    error = "'" + path + "': " + error;
    return false;
  }
  // Compiled after the schema has run, because preparing fails on missing tables. The newest match
  // wins.
  find_ = prepare(
      "SELECT id, first_us FROM readings WHERE uid = ?1 AND sequence = ?2 AND frame = ?3 "
      "AND first_us >= ?4 ORDER BY id DESC LIMIT 1",
      error);
  insert_reading_ = prepare(
      "INSERT INTO readings (uid, sequence, kind, meter, error_code, names, vals, v1, v2, v3, v4, "
      "first_us, frame) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      error);
  insert_rx_ = prepare(
      "INSERT OR IGNORE INTO receptions (reading, gateway, time_us, gw_time, tmst, freq_mhz, datr, "
      "codr, rssi_dbm, snr_db) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      error);
  reject_ = prepare(
      "INSERT INTO rejected (reason, count) VALUES (?1, ?2) "
      "ON CONFLICT (reason) DO UPDATE SET count = count + excluded.count",
      error);
  return find_ && insert_reading_ && insert_rx_ && reject_;
}

Store::~Store() {
  // Statements go before the connection, as sqlite3_close refuses while any is unfinalized. Those
  // never prepared are null, which finalize ignores.
  for (sqlite3_stmt *s : {find_, insert_reading_, insert_rx_, reject_}) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

// IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not in
// the middle of a batch.
bool Store::begin(std::string &error) { return exec("BEGIN IMMEDIATE", error); }
bool Store::commit(std::string &error) { return exec("COMMIT", error); }
void Store::rollback() {
  std::string ignored;
  exec("ROLLBACK", ignored);
}

// Fills out from the frame before the lookup, so a repeated frame also returns its names and
// values; id, first_us and is_new depend on the outcome.
bool Store::add(const vantorel::Frame &f, const uint8_t *bytes, const Reception &rx, Reading &out, std::string &error) {
  out = Reading();
  out.uid = f.uid;
  out.sequence = f.sequence;
  out.kind = vantorel::kind_name(f.kind);
  out.meter = vantorel::meter_status_text(f.meter);
  out.names = vantorel::value_names(f.kind);
  for (const vantorel::EncodedValue &v : f.values) out.values.push_back(v.text());

  sqlite3_reset(find_);
  sqlite3_bind_text(find_, 1, f.uid.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(find_, 2, f.sequence);
  sqlite3_bind_blob(find_, 3, bytes, static_cast<int>(vantorel::kFrameSize), SQLITE_TRANSIENT);
  // The window counts from the first reception and is not extended by later ones. With a first
  // copy at 0 s, one at 590 s or exactly 600 s merges, and one at 610 s starts a new reading.
  sqlite3_bind_int64(find_, 4, rx.time_us - kMergeWindowUs);
  const int found = sqlite3_step(find_);
  if (found == SQLITE_ROW) {
    out.id = sqlite3_column_int64(find_, 0);
    out.first_us = sqlite3_column_int64(find_, 1);
  } else if (found != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  } else {
    std::string names, vals;
    // Pairs by index, so the frame must carry at least as many values as its kind has names.
    for (size_t n = 0; n < out.names.size(); n++) {
      names += (n ? " " : "") + out.names[n];
      vals += (n ? " " : "") + out.values[n];
    }
    sqlite3_stmt *s = insert_reading_;
    sqlite3_reset(s);
    // Reset keeps old bindings. Without clearing, a good reading would inherit the error_code of
    // an earlier failed one; cleared parameters are stored as NULL.
    sqlite3_clear_bindings(s);
    sqlite3_bind_text(s, 1, f.uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, f.sequence);
    sqlite3_bind_text(s, 3, out.kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 4, out.meter.c_str(), -1, SQLITE_TRANSIENT);
    // When the meter failed, the first value is the error code, and v1 to v4 stay NULL so that it
    // is not taken for a measurement.
    if (f.meter != vantorel::MeterStatus::Ok) sqlite3_bind_int64(s, 5, static_cast<int64_t>(f.values[0].value()));
    sqlite3_bind_text(s, 6, names.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 7, vals.c_str(), -1, SQLITE_TRANSIENT);
    if (f.meter == vantorel::MeterStatus::Ok)
      for (size_t n = 0; n < f.values.size() && n < 4; n++)
        sqlite3_bind_double(s, static_cast<int>(8 + n), f.values[n].value());
    sqlite3_bind_int64(s, 12, rx.time_us);
    sqlite3_bind_blob(s, 13, bytes, static_cast<int>(vantorel::kFrameSize), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    out.id = sqlite3_last_insert_rowid(db_);
    out.first_us = rx.time_us;
    out.is_new = true;
  }

  sqlite3_stmt *s = insert_rx_;
  sqlite3_reset(s);
  // Radio fields the gateway did not report stay unbound and become NULL, distinct from a real
  // zero.
  sqlite3_clear_bindings(s);
  sqlite3_bind_int64(s, 1, out.id);
  sqlite3_bind_text(s, 2, rx.gateway.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 3, rx.time_us);
  const vantorel::RadioInfo &r = rx.radio;
  if (!r.time.empty()) sqlite3_bind_text(s, 4, r.time.c_str(), -1, SQLITE_TRANSIENT);
  if (r.has_tmst) sqlite3_bind_int64(s, 5, r.tmst);
  if (r.has_freq) sqlite3_bind_double(s, 6, r.freq_mhz);
  if (!r.datr.empty()) sqlite3_bind_text(s, 7, r.datr.c_str(), -1, SQLITE_TRANSIENT);
  if (!r.codr.empty()) sqlite3_bind_text(s, 8, r.codr.c_str(), -1, SQLITE_TRANSIENT);
  if (r.has_rssi) sqlite3_bind_double(s, 9, r.rssi_dbm);
  if (r.has_snr) sqlite3_bind_double(s, 10, r.snr_db);
  // A repeat from the same gateway hits UNIQUE (reading, gateway) and is ignored; the step still
  // ends in SQLITE_DONE, so add succeeds and the first reception stays.
  if (sqlite3_step(s) != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// Adds n to the reason's running total: a stored 5 and n = 3 give 8, and a new reason starts at n.
bool Store::count_reject(const std::string &reason, uint64_t n, std::string &error) {
  sqlite3_reset(reject_);
  sqlite3_bind_text(reject_, 1, reason.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(reject_, 2, static_cast<int64_t>(n));
  if (sqlite3_step(reject_) != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// Splits us into whole seconds and a remainder: 1500000 gives 1970-01-01T00:00:01.500000Z.
std::string iso_time(int64_t us) {
  const time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000));
  return buf;
}

bool parse_time(const std::string &text, int64_t &us) {
  // Digits alone are always seconds, so 20261218 is not a date. Twelve digits times 1000000 stays
  // below 10^18, within int64_t.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 12) {
    us = std::strtoll(text.c_str(), nullptr, 10) * 1000000;
    return true;
  }
  // Zeroed because strptime sets only the fields it parses; a bare date thus means midnight.
  struct tm tm = {};
  const char *end = strptime(text.c_str(), "%Y-%m-%d", &tm);
  if (!end) return false;
  if (*end == 'T' || *end == ' ') {
    end = strptime(end + 1, "%H:%M", &tm);
    if (!end) return false;
    if (*end == ':') {
      end = strptime(end + 1, "%S", &tm);
      if (!end) return false;
    }
  }
  if (*end == 'Z') end++;
  // Anything left over is refused, including fractional seconds and offsets such as +01:00.
  if (*end) return false;
  // timegm reads the fields as UTC, with or without the Z, whatever the local time zone.
  us = static_cast<int64_t>(timegm(&tm)) * 1000000;
  return true;
}

}  // namespace station
