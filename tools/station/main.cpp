// vantorel-station: the receiving side's station. It listens to gateways'
// packet forwarders (UDP, protocol version 2), stores every frame in SQLite
// with the duplicates of several gateways merged, and shows what it stored:
// a CSV export, a plot per node (gnuplot) and a summary per node.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/util/args.h"
#include "store.h"
#include "udp.h"

// Takes LoRa frames in over UDP and puts them into SQLite, or reads them back as CSV, a per-node
// table or a gnuplot picture. main picks the subcommand from the first argument, fills a Listen or
// a Query through option callbacks and hands it over. When listening, waiting datagrams are
// drained into a batch, decoded, stored in one transaction and answered after the commit, so that
// order must stay. The three reading subcommands share rows_of, which joins readings to receptions
// and returns them by time, an order the summary's sequence arithmetic depends on. Failures return
// 1 through fail, and a missing argument returns 2.
extern char **environ;

namespace {

using nlohmann::json;

// A signal handler may do very little, so it just sets this flag. The listening loop tests it
// between batches, which lets a batch already begun be committed and acknowledged first.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Returns 1, the exit status for a failure, so a caller can print the reason and leave with a
// single return statement.
int fail(const std::string &why) {
  std::fprintf(stderr, "vantorel-station: %s\n", why.c_str());
  return 1;
}

// Wall-clock microseconds since 1970, not monotonic time, because the value is stored as the
// reception time and later compared with --since and printed as a date. The division drops what is
// below a microsecond: 1999 ns counts as 1.
int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string need_db(const std::string &db) { return db.empty() ? "which database? --db FILE (see --help)" : ""; }

// "127.0.0.1:1700", "[::1]:1700", "0.0.0.0:1700"; a bare port is on 127.0.0.1.
bool parse_endpoint(const std::string &text, std::string &host, std::string &port) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:1700"
  // splits into "[::1]" and "1700".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = "127.0.0.1";
    port = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // getaddrinfo with AI_NUMERICHOST takes an IPv6 address without its brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  // The order matters: digits and length are checked before std::stoul, which would throw on other
  // text or on a number too large for it. Port 0 passes and lets the system choose, while ":1700"
  // is refused for its empty host. The host and port outputs have been written even when the
  // answer is false.
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535)
    return false;
  return true;
}

// ------------------------------------------------------------- listen -----

struct Listen {
  std::string udp = "127.0.0.1:1700";
  std::string db;
  bool json = false;
  double seconds = 0;
};

// Totals of this run, printed when listening ends. The rejects kept in the database are counted
// separately, batch by batch, in listen_main.
struct Counts {
  uint64_t datagrams = 0, push = 0, pull = 0, tx_ack = 0, frames = 0, readings = 0, duplicates = 0;
  std::map<std::string, uint64_t> rejected;
};

// The map creates a missing reason with count 0, so the post-increment compares equal to 0 on the
// first occurrence and prints the message, then leaves the count at 1.
void log_reject(Counts &c, const std::string &reason, const std::string &detail, const std::string &from) {
  // Each reason is told once; after that only counted (the summary at the
  // end, the database's "rejected" table).
  if (c.rejected[reason]++ == 0)
    std::fprintf(stderr, "vantorel-station: %s from %s: %s (further ones are counted, not shown)\n", reason.c_str(),
                 from.c_str(), detail.c_str());
}

// Numeric flags avoid a name lookup, which could stall the listening loop for each datagram. A
// failure gives "?" so the message that needs the name can still be printed.
std::string peer_name(const sockaddr_storage &ss) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&ss), sizeof ss, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + serv;
}

// Builds the JSON line for a reading stored for the first time, with the reception that brought
// it. Radio fields the gateway did not give are left out, so a reader can tell "not reported" from
// a real 0.
json reading_event(const station::Reading &r, const station::Reception &rx) {
  json e = {{"kind", "station_reading"},
            {"id", r.id},
            {"uid", r.uid},
            {"sequence", r.sequence},
            {"frame_kind", r.kind},
            {"meter", r.meter},
            {"names", r.names},
            {"values", json::array()},
            {"first_time", station::iso_time(r.first_us)},
            {"gateway", rx.gateway}};
  // The values are held as decimal text. Parsing each one makes "230.5" come out as the number
  // 230.5 instead of a string. The text must be valid JSON, since json::parse throws otherwise.
  for (const std::string &v : r.values) e["values"].push_back(json::parse(v));
  if (rx.radio.has_freq) e["freq_mhz"] = rx.radio.freq_mhz;
  if (!rx.radio.datr.empty()) e["datr"] = rx.radio.datr;
  if (rx.radio.has_rssi) e["rssi_dbm"] = rx.radio.rssi_dbm;
  if (rx.radio.has_snr) e["snr_db"] = rx.radio.snr_db;
  return e;
}

int listen_main(const Listen &o) {
  std::string host, port;
  if (!parse_endpoint(o.udp, host, port)) return fail("--udp needs HOST:PORT, not '" + o.udp + "'");
  struct addrinfo hints = {}, *ai = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric flags for host and port mean no DNS query is made, and AF_UNSPEC lets the form of the
  // address decide between IPv4 and IPv6.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai); rc != 0)
    return fail("--udp " + o.udp + ": " + gai_strerror(rc) + " (give a numeric address)");
  const int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // errno is saved first because freeaddrinfo may change it before the message is made.
    const int e = errno;
    freeaddrinfo(ai);
    return fail("cannot listen on " + o.udp + ": " + std::strerror(e));
  }
  freeaddrinfo(ai);
  // Bursts of datagrams from many gateways wait in the socket while a batch commits.
  const int rcvbuf = 4 << 20;
  // A request, not a guarantee: the kernel may cap the size, and listening goes on with whatever
  // it granted.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage bound = {};
  socklen_t blen = sizeof bound;
  // Asks for the address really bound, since with port 0 the number is known just now. The opening
  // message shows this one and not the text of --udp.
  getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &blen);

  station::Store store;
  std::string error;
  if (!store.open(o.db, true, error)) return fail(error);

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a closed reader of the JSON output shows up as a failed fflush, which
  // ends the loop with a message and the closing totals instead of killing the process in silence.
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "vantorel-station: listening on %s (UDP, packet forwarder protocol 2), storing into %s\n",
               peer_name(bound).c_str(), o.db.c_str());

  Counts c;
  // 0 stands for no time limit.
  const int64_t until = o.seconds > 0 ? now_us() + static_cast<int64_t>(o.seconds * 1e6) : 0;
  // A datagram with its sender. The address and its length are kept until after the commit, when
  // the acknowledgement goes back to them.
  struct Got {
    sockaddr_storage from;
    socklen_t fromlen;
    std::vector<uint8_t> bytes;
  };
  std::vector<Got> batch;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so such a datagram is not cut
  // short. The buffer is reused, and the bytes received are copied into the batch.
  std::vector<uint8_t> buf(65536);
  int status = 0;
  while (!g_stop && status == 0) {
    if (until && now_us() >= until) break;
    struct pollfd p = {fd, POLLIN, 0};
    // The 200 ms limit is how long an idle station may take to notice --seconds or a stop flag set
    // just before the wait. A signal during the wait ends it with EINTR, which is no failure: the
    // loop goes round and tests the flag.
    const int ready = poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) {
      status = fail(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (ready <= 0) continue;
    // Whatever has arrived, up to a batch, goes into one transaction: a
    // commit per datagram would cap the station at the disk's pace.
    batch.clear();
    while (batch.size() < 512) {
      Got g;
      g.fromlen = sizeof g.from;
      const ssize_t n =
          recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&g.from), &g.fromlen);
      // With MSG_DONTWAIT an empty socket gives an error, the normal way out of this loop when
      // fewer than 512 datagrams are waiting.
      if (n < 0) break;
      g.bytes.assign(buf.begin(), buf.begin() + n);
      batch.push_back(std::move(g));
    }
    // poll can announce a datagram that recvfrom then does not deliver, for instance one dropped
    // for a bad checksum. Nothing is written in that case.
    if (batch.empty()) continue;

    // Same index as the batch, so acks[k] answers the sender of batch[k]. An empty entry means no
    // answer is sent.
    std::vector<std::vector<uint8_t>> acks(batch.size());
    // Held back until the commit, so a program reading stdout is not told of a reading that is
    // then rolled back.
    std::vector<json> events;
    // Counted per batch and added to the database inside the same transaction, so the stored
    // reject counts and the stored frames stand or fall together.
    std::map<std::string, uint64_t> batch_rejects;
    if (!store.begin(error)) {
      status = fail("cannot write " + o.db + ": " + error);
      break;
    }
    bool ok = true;
    for (size_t k = 0; k < batch.size() && ok; k++) {
      const Got &g = batch[k];
      const int64_t t = now_us();
      station::Datagram d = station::read_datagram(g.bytes.data(), g.bytes.size());
      c.datagrams++;
      acks[k] = d.ack;
      const std::string from = peer_name(g.from);
      // A reason does not end the work on this datagram: its acknowledgement stays queued and the
      // uplinks it yielded are still gone through below.
      if (!d.reason.empty()) {
        log_reject(c, d.reason, d.detail, from);
        batch_rejects[d.reason]++;
      }
      if (d.identifier == station::kPullData && d.reason.empty()) c.pull++;
      if (d.identifier == station::kTxAck) c.tx_ack++;
      // Counted by whether there is an answer to send, so a PUSH_DATA with a reason against it
      // still counts if it carries an acknowledgement.
      if (d.identifier == station::kPushData && !d.ack.empty()) c.push++;
      for (station::Uplink &u : d.uplinks) {
        if (!u.reason.empty()) {
          log_reject(c, u.reason, u.detail + " (gateway " + d.gateway + ")", from);
          batch_rejects[u.reason]++;
          // Turns away this one frame and goes on with the others of the same datagram.
          continue;
        }
        station::Reception rx;
        rx.gateway = d.gateway;
        rx.time_us = t;
        rx.radio = u.radio;
        station::Reading r;
        if (!store.add(u.decoded.frame, u.bytes.data(), rx, r, error)) {
          ok = false;
          break;
        }
        c.frames++;
        // The store reports through is_new whether this frame made a new reading or joined one
        // already held, as when a second gateway heard it too. Two gateways hearing one new frame
        // add 2 to frames, 1 to readings and 1 to duplicates.
        if (r.is_new) {
          c.readings++;
          if (o.json) events.push_back(reading_event(r, rx));
        } else {
          c.duplicates++;
        }
      }
    }
    // Once ok is false the && skips the remaining calls, so error keeps the text of the first
    // failure for the message below.
    for (const auto &kv : batch_rejects) ok = ok && store.count_reject(kv.first, kv.second, error);
    if (!ok || !store.commit(error)) {
      store.rollback();
      status = fail("cannot write " + o.db + ": " + error + " (the datagrams of this batch are not acknowledged)");
      break;
    }
    // Acknowledged once stored: a forwarder that got its PUSH_ACK has its
    // frames on disk.
    for (size_t k = 0; k < batch.size(); k++)
      if (!acks[k].empty())
        sendto(fd, acks[k].data(), acks[k].size(), 0, reinterpret_cast<const sockaddr *>(&batch[k].from),
               batch[k].fromlen);
    if (o.json && !events.empty()) {
      for (const json &e : events) std::fprintf(stdout, "%s\n", e.dump().c_str());
      if (std::fflush(stdout) != 0) status = fail(std::string("cannot write the events: ") + std::strerror(errno));
    }
  }
  close(fd);
  std::string rejected;
  for (const auto &kv : c.rejected) rejected += " " + kv.first + "=" + std::to_string(kv.second);
  std::fprintf(stderr,
               "vantorel-station: %llu datagrams (%llu PUSH_DATA, %llu PULL_DATA, %llu TX_ACK), %llu frames: "
               "%llu readings stored, %llu duplicates merged; rejected:%s\n",
               static_cast<unsigned long long>(c.datagrams), static_cast<unsigned long long>(c.push),
               static_cast<unsigned long long>(c.pull), static_cast<unsigned long long>(c.tx_ack),
               static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.readings),
               static_cast<unsigned long long>(c.duplicates), rejected.empty() ? " none" : rejected.c_str());
  return status;
}

// ------------------------------------------------------------- export -----

struct Query {
  std::string db, uid, out;
  int64_t since_us = 0;
  bool csv = false;
};

struct Row {
  int64_t id, first_us;
  std::string uid, kind, meter, names, vals;
  unsigned sequence;
  bool has_code;
  int64_t code;
  int64_t receptions;
  std::string gateways;
  bool has_rssi;
  double rssi;
};

// SQLite returns a null pointer for NULL, from which a std::string must not be built, so NULL
// becomes empty text. The copy is needed too, as the pointer is good only until the next step or
// finalize.
std::string column_text(sqlite3_stmt *s, int col) {
  const unsigned char *t = sqlite3_column_text(s, col);
  return t ? reinterpret_cast<const char *>(t) : "";
}

// Appends the matching readings to out, oldest first, with the id deciding between equal times.
// The LEFT JOIN keeps a reading that has no receptions, with a count of 0, no gateways and a NULL
// RSSI. On a false return, out may already hold the rows read before the error.
bool rows_of(sqlite3 *db, const Query &q, std::vector<Row> &out, std::string &error) {
  const char *sql =
      "SELECT r.id, r.first_us, r.uid, r.sequence, r.kind, r.meter, r.error_code, r.names, r.vals, "
      "COUNT(x.id), GROUP_CONCAT(x.gateway, ' '), MAX(x.rssi_dbm) "
      "FROM readings r LEFT JOIN receptions x ON x.reading = r.id "
      "WHERE (?1 = '' OR r.uid = ?1) AND r.first_us >= ?2 GROUP BY r.id ORDER BY r.first_us, r.id";
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_text(s, 1, q.uid.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, q.since_us);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(s, 0);
    r.first_us = sqlite3_column_int64(s, 1);
    r.uid = column_text(s, 2);
    r.sequence = static_cast<unsigned>(sqlite3_column_int(s, 3));
    r.kind = column_text(s, 4);
    r.meter = column_text(s, 5);
    // The type has to be looked at, because sqlite3_column_int64 turns NULL into 0, which would
    // pass for a code of 0. The same goes for the RSSI below, where 0 is a possible value.
    r.has_code = sqlite3_column_type(s, 6) != SQLITE_NULL;
    r.code = sqlite3_column_int64(s, 6);
    r.names = column_text(s, 7);
    r.vals = column_text(s, 8);
    r.receptions = sqlite3_column_int64(s, 9);
    r.gateways = column_text(s, 10);
    r.has_rssi = sqlite3_column_type(s, 11) != SQLITE_NULL;
    r.rssi = sqlite3_column_double(s, 11);
    out.push_back(std::move(r));
  }
  // The message is fetched before sqlite3_finalize, while it still belongs to the failed step.
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  sqlite3_finalize(s);
  return rc == SQLITE_DONE;
}

// Splits at blanks and drops empty pieces, so "a  b " gives "a" and "b", and empty text gives no
// words.
std::vector<std::string> words(const std::string &s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    if (sp > pos) out.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return out;
}

// The value columns of the export in their fixed order, used for both the header and the rows, so
// the two cannot drift apart. A stored name that is not listed here does not reach the CSV.
const char *const kColumns[] = {"U1", "U2", "U3", "I1", "I2", "I3", "P", "U", "I", "cos_phi"};

int export_main(const Query &q) {
  station::Store store;
  std::string error;
  if (!store.open(q.db, false, error)) return fail(error);
  std::vector<Row> rows;
  if (!rows_of(store.db(), q, rows, error)) return fail("reading " + q.db + ": " + error);
  std::string out = "first_time,uid,sequence,kind,meter,error_code";
  for (const char *c : kColumns) out += std::string(",") + c;
  out += ",receptions,gateways,best_rssi_dbm\n";
  for (const Row &r : rows) {
    out += station::iso_time(r.first_us) + "," + r.uid + "," + std::to_string(r.sequence) + "," + r.kind + "," +
           r.meter + "," + (r.has_code ? std::to_string(r.code) : "");
    // Each fixed column is looked up by name, and the comma is written whether or not a value is
    // found. With names "U I P" and vals "230.1 1.5 345", the columns U1 to I3 stay empty, then
    // come 345, 230.1, 1.5 and an empty cos_phi. A reading with an error code leaves all ten
    // empty.
    const std::vector<std::string> names = words(r.names), vals = words(r.vals);
    for (const char *c : kColumns) {
      out += ",";
      for (size_t n = 0; n < names.size() && n < vals.size(); n++)
        if (names[n] == c && !r.has_code) out += vals[n];
    }
    // Stays empty when no reception gave an RSSI, so the cell is blank and not 0.
    char rssi[32] = "";
    if (r.has_rssi) std::snprintf(rssi, sizeof rssi, "%g", r.rssi);
    out += "," + std::to_string(r.receptions) + "," + r.gateways + "," + rssi + "\n";
  }
  // fwrite may leave data in stdio's buffer, so a full disk or a closed pipe can first show in
  // fflush. Both are checked before the export counts as done.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return fail(std::string("cannot write the output: ") + std::strerror(errno));
  return 0;
}

// ------------------------------------------------------------ summary -----

int summary_main(const Query &q) {
  station::Store store;
  std::string error;
  if (!store.open(q.db, false, error)) return fail(error);
  std::vector<Row> rows;
  if (!rows_of(store.db(), q, rows, error)) return fail("reading " + q.db + ": " + error);
  // Running totals for a node, fed in time order. have_seq tells the first reading, which has no
  // predecessor to be measured against, from one whose last sequence number really was 0.
  struct Node {
    uint64_t readings = 0, receptions = 0, missing = 0, restarts = 0, no_answer = 0, crc_failed = 0;
    int64_t first = 0, last = 0;
    bool have_seq = false;
    unsigned last_seq = 0;
    std::map<std::string, bool> gateways;
  };
  std::map<std::string, Node> nodes;
  for (const Row &r : rows) {
    Node &n = nodes[r.uid];
    if (n.readings++ == 0) n.first = r.first_us;
    n.last = r.first_us;
    n.receptions += static_cast<uint64_t>(r.receptions);
    // The list has an entry per reception, so a gateway recurs in it. The map's keys reduce them
    // to distinct gateways, and its size is what the table shows.
    for (const std::string &g : words(r.gateways)) n.gateways[g] = true;
    if (r.has_code && r.code == 10000) n.no_answer++;
    if (r.has_code && r.code == 10001) n.crc_failed++;
    // One sequence number per cycle (both frames of a three-phase cycle
    // carry it): a step of more than one is frames never heard; a step
    // back is a node that started again.
    if (n.have_seq) {
      // The mask makes the difference wrap at 16 bits. From 10 to 13 the step is 3 and 2 numbers
      // are missing; from 65535 to 0 it is 1 and none is. From 500 to 0 it is 65036, above 0x8000,
      // and so a step back. A step of 0 is a further frame with the same number and changes
      // nothing.
      const unsigned step = (r.sequence - n.last_seq) & 0xFFFF;
      if (step >= 1 && step <= 0x8000) n.missing += step - 1;
      else if (step != 0) n.restarts++;
    }
    n.have_seq = true;
    n.last_seq = r.sequence;
  }
  // The header is spaced by hand to match the widths in the snprintf format below, so change the
  // two together.
  std::string out =
      "node                      readings  missing  restarts  no answer  CRC failed  receptions  "
      "gateways  first seen                   last seen\n";
  char line[512];
  for (const auto &kv : nodes) {
    const Node &n = kv.second;
    std::snprintf(line, sizeof line, "%-24s  %8llu  %7llu  %8llu  %9llu  %10llu  %10llu  %8zu  %s  %s\n",
                  kv.first.c_str(), static_cast<unsigned long long>(n.readings),
                  static_cast<unsigned long long>(n.missing), static_cast<unsigned long long>(n.restarts),
                  static_cast<unsigned long long>(n.no_answer), static_cast<unsigned long long>(n.crc_failed),
                  static_cast<unsigned long long>(n.receptions), n.gateways.size(), station::iso_time(n.first).c_str(),
                  station::iso_time(n.last).c_str());
    out += line;
  }
  sqlite3_stmt *s = nullptr;
  std::string rejected;
  // These counts are stored per reason without node or time, so --uid and --since do not narrow
  // them: the last line covers the whole database.
  if (sqlite3_prepare_v2(store.db(), "SELECT reason, count FROM rejected ORDER BY reason", -1, &s, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW)
      rejected += " " + column_text(s, 0) + "=" + std::to_string(sqlite3_column_int64(s, 1));
    sqlite3_finalize(s);
  }
  out += std::to_string(nodes.size()) + " node" + (nodes.size() == 1 ? "" : "s") + ", " + std::to_string(rows.size()) +
         " readings; rejected datagrams and frames:" + (rejected.empty() ? " none" : rejected) + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return fail(std::string("cannot write the output: ") + std::strerror(errno));
  return 0;
}

// --------------------------------------------------------------- plot -----

int run_gnuplot(const std::string &script_path) {
  pid_t pid;
  char *const args[] = {const_cast<char *>("gnuplot"), const_cast<char *>(script_path.c_str()), nullptr};
  const int rc = posix_spawnp(&pid, "gnuplot", nullptr, nullptr, args, environ);
  if (rc != 0)
    return fail(std::string("cannot run gnuplot: ") + std::strerror(rc) +
                " (Debian: gnuplot-nox; ./vantorel station plot installs it)");
  int st = 0;
  // A signal can interrupt the wait while gnuplot still runs, so EINTR means wait again.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return fail("gnuplot failed (its message is above)");
  return 0;
}

// Inside gnuplot's single quotes a backslash is an ordinary character and a quote is written
// twice: it's becomes 'it''s'.
std::string quoted(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

int plot_main(const Query &q) {
  const bool png = q.out.size() > 4 &&
                   (q.out.compare(q.out.size() - 4, 4, ".png") == 0 || q.out.compare(q.out.size() - 4, 4, ".PNG") == 0);
  station::Store store;
  std::string error;
  if (!store.open(q.db, false, error)) return fail(error);
  std::vector<Row> rows;
  if (!rows_of(store.db(), q, rows, error)) return fail("reading " + q.db + ": " + error);
  if (rows.empty()) return fail("no readings of node " + q.uid + " in " + q.db);

  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
  // X's.
  char dir_template[] = "/tmp/vantorel-plot-XXXXXX";
  const char *dir = mkdtemp(dir_template);
  if (!dir) return fail(std::string("cannot make a scratch folder: ") + std::strerror(errno));
  const std::string d = dir;
  // Voltages on the left axis, currents on the right; a single-phase node
  // has one of each (its power and power factor are in the export).
  std::string volts, amps;
  std::vector<std::string> errors;  // the times of the error codes
  size_t nv = 0, ni = 0;
  for (const Row &r : rows) {
    // Seconds with a six-digit fraction. Adding 1000000 and dropping the first digit keeps the
    // leading zeros: 42 microseconds becomes 1000042, then "000042", where plain to_string would
    // give ".42".
    const std::string t =
        std::to_string(r.first_us / 1000000) + "." + std::to_string(r.first_us % 1000000 + 1000000).substr(1);
    if (r.has_code) {
      errors.push_back(t);
      continue;
    }
    const std::vector<std::string> names = words(r.names), vals = words(r.vals);
    std::string v, i;
    for (size_t n = 0; n < names.size() && n < vals.size(); n++) {
      // The first letter sorts the values: U, U1, U2 and U3 go to the voltages, I, I1, I2 and I3
      // to the currents, and P and cos_phi to neither. Columns keep the stored order, which the
      // titles numbered below rely on.
      if (names[n][0] == 'U') v += " " + vals[n];
      if (names[n][0] == 'I') i += " " + vals[n];
    }
    if (!v.empty()) volts += t + v + "\n";
    if (!i.empty()) amps += t + i + "\n";
    // The widest line decides how many curves are drawn from each file.
    nv = std::max(nv, words(v).size());
    ni = std::max(ni, words(i).size());
  }
  auto write = [&](const std::string &name, const std::string &text) {
    FILE *f = std::fopen((d + "/" + name).c_str(), "w");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so the file is closed even after a short write. Its
    // result counts too, as buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
  };
  std::string script = std::string("set terminal ") + (png ? "pngcairo size 1000,500" : "svg size 1000,500 dynamic") +
                       " font 'sans,10'\nset output " + quoted(q.out) + "\nset title " +
                       quoted("node " + q.uid + ": " + std::to_string(rows.size()) + " readings") +
                       "\nset xdata time\nset timefmt '%s'\nset format x '%m-%d\\n%H:%M:%S'\nset xlabel 'time (UTC)'"
                       "\nset ylabel 'voltage (V)'\nset y2label 'current (A)'\nset ytics nomirror\nset y2tics"
                       "\nset key outside below horizontal\nset grid\n";
  // Error codes are marked where they fell, a red line through the plot.
  size_t marks = 0;
  for (const std::string &e : errors) {
    // Limits the script to 2000 arrows. Afterwards marks only tells whether there were any error
    // codes, so it does not matter that it stops at 2001.
    if (++marks > 2000) break;
    script.append("set arrow from ").append(e).append(", graph 0 to ").append(e);
    script.append(", graph 1 nohead lc rgb '#d62728' lw 1 dt 2\n");
  }
  std::string plots;
  const char *const colors[] = {"#1f77b4", "#2ca02c", "#9467bd"};
  // Column 1 is the time, so curve n reads column n + 2. The number in the title is left out when
  // there is a single curve, giving "U" and not "U1".
  for (size_t n = 0; n < nv; n++)
    plots += std::string(plots.empty() ? "" : ", ") + quoted(d + "/volts") + " using 1:" + std::to_string(n + 2) +
             " with lines lc rgb '" + colors[n % 3] + "' title 'U" + (nv > 1 ? std::to_string(n + 1) : "") + "'";
  for (size_t n = 0; n < ni; n++)
    plots += std::string(plots.empty() ? "" : ", ") + quoted(d + "/amps") + " using 1:" + std::to_string(n + 2) +
             " axes x1y2 with lines dt 3 lc rgb '" + colors[n % 3] + "' title 'I" +
             (ni > 1 ? std::to_string(n + 1) : "") + "'";
  // Arrows get no line in gnuplot's key, so keyentry adds one that draws no data.
  if (marks)
    plots +=
        std::string(plots.empty() ? "" : ", ") + "keyentry with lines lc rgb '#d62728' dt 2 title 'meter error code'";
  if (plots.empty()) {
    // Nothing but error codes: an empty frame with the marks.
    script += "set xrange [" + errors.front() + ":" + errors.back() + "+1]\nset yrange [0:1]\n";
    plots = "NaN notitle, keyentry with lines lc rgb '#d62728' dt 2 title 'meter error code'";
  }
  script += "plot " + plots + "\n";
  int status = 0;
  if (!write("volts", volts) || !write("amps", amps) || !write("plot.gp", script))
    status = fail(std::string("cannot write the plot's data: ") + std::strerror(errno));
  else status = run_gnuplot(d + "/plot.gp");
  // Done after success and failure alike. rmdir removes only an empty folder, so a further scratch
  // file written above must be added to this list.
  for (const char *f : {"volts", "amps", "plot.gp"}) unlink((d + "/" + f).c_str());
  rmdir(dir);
  if (status == 0) std::fprintf(stderr, "vantorel-station: %s written (%zu readings)\n", q.out.c_str(), rows.size());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  std::string sub = argc > 1 ? argv[1] : "";
  if (sub == "export" || sub == "plot" || sub == "summary") {
    // Drops the subcommand but keeps the program name in front: "vantorel-station export --db f"
    // is parsed as "vantorel-station --db f". Any other first argument, or none, leaves argv as it
    // is and means listening.
    argv[1] = argv[0];
    argc--;
    argv++;
  } else {
    sub = "listen";
  }

  Listen l;
  Query q;
  // Made once and used by the three reading subcommands. It writes into q, which lives as long as
  // main and so outlasts the parsing.
  auto since = sim::value_option("--since", "T",
                                 "readings first heard at T or later: 2026-12-18, 2026-12-18T10:00:00Z\n"
                                 "(UTC) or Unix seconds",
                                 [&q](const std::string &v, std::string &why) {
                                   if (!station::parse_time(v, q.since_us))
                                     return sim::refuse(why,
                                                        "--since needs a date or time (2026-12-18, "
                                                        "2026-12-18T10:00:00Z) or Unix seconds, not '" +
                                                            v + "'");
                                   return true;
                                 });
  // The target is a parameter because listening keeps its database name in l and the others in q.
  // The inner lambda refers to that string itself, not to the parameter, so it can be called after
  // this one has returned.
  auto db = [](std::string &to) {
    return sim::value_option("--db", "FILE", "the SQLite database (created if missing when listening)",
                             [&to](const std::string &v, std::string &why) {
                               if (v.empty()) return sim::refuse(why, "--db needs a file name");
                               to = v;
                               return true;
                             });
  };
  auto uid = [&q](const char *help) {
    return sim::value_option("--uid", "U", help, [&q](const std::string &v, std::string &why) {
      if (v.size() != 24 || v.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return sim::refuse(why, "--uid needs a node's 24 hex digits, not '" + v + "'");
      q.uid = v;
      // Puts the digits in upper case, so the query compares the same text however they were
      // typed.
      for (char &c : q.uid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return true;
    });
  };

  sim::CommandLine cl;
  cl.epilogue =
      "Exit status: 0 done (listening: stopped by Ctrl-C, SIGTERM or --seconds); 1 failed\n"
      "(the port, the database, gnuplot); 2 bad arguments.\n";
  if (sub == "listen") {
    cl.program = "vantorel-station";
    cl.usage =
        "usage: vantorel-station --db FILE [--udp HOST:PORT] [--json] [--seconds S]\n"
        "       vantorel-station export|plot|summary --db FILE ... (vantorel-station export --help)\n"
        "\n"
        "Listens to LoRa gateways' packet forwarders (their UDP protocol, version 2:\n"
        "PUSH_DATA/PUSH_ACK, PULL_DATA/PULL_ACK, TX_ACK tolerated) and stores each good\n"
        "42-byte frame in SQLite: one reading per frame, one reception per gateway that\n"
        "heard it. A PUSH_DATA is acknowledged once its frames are committed. Datagrams\n"
        "and frames turned away are counted by reason and each reason is shown once.\n";
    cl.sections = {
        {"",
         {db(l.db),
          sim::value_option("--udp", "HOST:PORT",
                            "where to listen (default 127.0.0.1:1700; 0.0.0.0:1700 for a\n"
                            "gateway on another machine; port 0: any free port, shown)",
                            [&l](const std::string &v, std::string &why) {
                              std::string h, p;
                              if (!parse_endpoint(v, h, p))
                                return sim::refuse(why, "--udp needs HOST:PORT, not '" + v + "'");
                              l.udp = v;
                              return true;
                            }),
          sim::flag_option("--json", "one JSON object per stored reading (\"station_reading\") on stdout", l.json),
          sim::value_option("--seconds", "S", "stop after S seconds", [&l](const std::string &v, std::string &why) {
            char *end = nullptr;
            l.seconds = std::strtod(v.c_str(), &end);
            // *end refuses trailing text such as "5s", and the comparison written as !(x > 0)
            // refuses NaN along with 0 and negative numbers.
            if (v.empty() || *end || !(l.seconds > 0))
              return sim::refuse(why, "--seconds needs a number above 0: '" + v + "'");
            return true;
          })}}};
  } else if (sub == "export") {
    cl.program = "vantorel-station export";
    cl.usage =
        "usage: vantorel-station export --db FILE [--uid U] [--since T] [--csv]\n\n"
        "The stored readings as CSV on stdout, oldest first: first reception, node,\n"
        "sequence, kind, meter status and error code, the values by name (exact\n"
        "decimals), receptions, the gateways and the best RSSI.\n";
    cl.sections = {{"",
                    {db(q.db), uid("only this node's readings"), since,
                     sim::flag_option("--csv", "CSV (the only format; may be given)", q.csv)}}};
  } else if (sub == "plot") {
    cl.program = "vantorel-station plot";
    cl.usage =
        "usage: vantorel-station plot --db FILE --uid U --out F.svg|F.png [--since T]\n\n"
        "One node's voltages (left axis) and currents (right axis) over time, its\n"
        "meter error codes marked, drawn by gnuplot.\n";
    cl.sections = {
        {"",
         {db(q.db), uid("the node"), since,
          sim::value_option("--out", "FILE", "the picture: .svg or .png", [&q](const std::string &v, std::string &why) {
            // The length test asks for a name before the extension, so ".svg" alone is refused.
            // plot_main takes whatever is not .png or .PNG for SVG, so a new format has to be
            // added in both places.
            const std::string ext = v.size() > 4 ? v.substr(v.size() - 4) : "";
            if (ext != ".svg" && ext != ".png" && ext != ".SVG" && ext != ".PNG")
              return sim::refuse(why, "--out needs a .svg or .png file, not '" + v + "'");
            q.out = v;
            return true;
          })}}};
  } else {
    cl.program = "vantorel-station summary";
    cl.usage =
        "usage: vantorel-station summary --db FILE [--uid U] [--since T]\n\n"
        "Per node: readings, sequence numbers missing (frames never heard), restarts,\n"
        "meter error codes, receptions, gateways, first and last seen; then the\n"
        "datagrams and frames turned away, by reason.\n";
    cl.sections = {{"", {db(q.db), uid("only this node"), since}}};
  }
  // A status of 0 or more ends the program here, and a negative one means go on with the parsed
  // options.
  if (int status = sim::read_command_line(cl, argc, argv); status >= 0) return status;

  const std::string &file = sub == "listen" ? l.db : q.db;
  auto usage = [&](const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", cl.program.c_str(), why.c_str());
    return 2;
  };
  if (file.empty()) return usage(need_db(file));
  // Listening goes ahead of the test for an existing file below, because it may create the
  // database. The reading subcommands stop there with the system's reason.
  if (sub == "listen") return listen_main(l);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail("cannot open '" + file + "': " + std::strerror(errno));
  if (sub == "export") return export_main(q);
  if (sub == "summary") return summary_main(q);
  // Checked here because an option's callback runs only if the option is given, so it cannot
  // notice that one is absent. For the export and the summary, --uid is optional.
  if (q.uid.empty()) return usage("which node? --uid U (see vantorel-station summary)");
  if (q.out.empty()) return usage("where to? --out F.svg or F.png");
  return plot_main(q);
}
