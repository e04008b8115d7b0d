// A debugger port on the emulated core: GDB's remote serial protocol.
//
// The protocol layer (GdbSession) knows nothing of sockets or of the
// emulator: it reads bytes from a GdbChannel and acts on a GdbTarget, so
// tests drive it with a byte string. GdbListener is the socket side:
// 127.0.0.1 only, one debugger at a time.
//
// What gdb sees: the M-profile register set (r0-r12, sp, lr, pc, xpsr, then
// msp, psp, primask, basepri, faultmask, control) through a target
// description, the core's memory map (flash as flash, so gdb places
// hardware breakpoints there), breakpoints, watchpoints, single and range
// steps, Ctrl-C, and monitor commands. Anything it cannot do gets "E01", a
// breakpoint or watchpoint beyond the chip's comparators "E0E" (as a probe
// answers); a packet it does not know gets the empty reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

// A byte stream to the debugger.
class GdbChannel {
 public:
  virtual ~GdbChannel() = default;
  // The next byte; kTimeout when none came within timeout_ms (negative:
  // wait as long as it takes), kClosed once the peer has gone.
  virtual int read_byte(int timeout_ms) = 0;
  virtual bool write(const std::string &bytes) = 0;
  static constexpr int kTimeout = -1, kClosed = -2;
};

// Why the core stopped, as gdb is told.
struct GdbStop {
  enum Kind { signal, watch, rwatch, awatch } kind = signal;
  int signo = 5;      // 5 trap (breakpoint, step, halt), 2 interrupt, 11 the core cannot go on
  uint32_t addr = 0;  // watch kinds: the watched address
};

// The registers in the order of the target description.
enum : unsigned { kGdbRegSp = 13, kGdbRegPc = 15, kGdbRegXpsr = 16, kGdbRegMsp = 17, kGdbRegCount = 23 };

class GdbTarget {
 public:
  virtual ~GdbTarget() = default;
  virtual uint32_t read_register(unsigned n) = 0;
  virtual bool write_register(unsigned n, uint32_t value) = 0;
  // False when any byte is outside the memory map or nothing answers there.
  virtual bool read_memory(uint32_t addr, size_t len, uint8_t *out) = 0;
  virtual bool write_memory(uint32_t addr, const uint8_t *data, size_t len) = 0;
  // type: '0' software and '1' hardware breakpoint, '2' write, '3' read,
  // '4' access watchpoint.
  enum Point { point_set, point_refused, point_no_comparator };
  virtual Point insert_point(char type, uint32_t addr, uint32_t len) = 0;
  virtual bool remove_point(char type, uint32_t addr, uint32_t len) = 0;
  // Resets the chip; the core then waits at the reset vector.
  virtual void reset() = 0;
  // A monitor command of the target's own: false when it has none of that
  // name; out gets the text for gdb's console.
  virtual bool monitor(const std::string &cmd, std::string *out) {
    (void)cmd;
    (void)out;
    return false;
  }
  // The lines monitor help adds for the target's commands.
  virtual std::string monitor_help() { return ""; }
};

enum class GdbResume { cont, step, detach, kill, lost };

// Packet framing: "$payload#xx", '#', '$', '}' and '*' escaped.
std::string gdb_packet(const std::string &payload);
// The target description and memory map documents.
std::string gdb_target_xml();
std::string gdb_memory_map_xml();

class GdbSession {
 public:
  GdbSession(GdbChannel &channel, GdbTarget &target) : ch_(channel), t_(target) {}

  // The core has stopped: tell gdb (the first stop only once it asks) and
  // serve it until it resumes the core, detaches, kills it or hangs up.
  GdbResume halted(const GdbStop &why);
  // While the core runs: true once gdb has asked it to stop (Ctrl-C). A
  // hang-up sets lost().
  bool interrupted();
  // The run has ended by itself: gdb is told the program exited with code
  // (or, with by_signal, was ended by signal 'code').
  void exited(int code, bool by_signal = false);
  bool lost() const { return lost_; }
  // After a step resume: the range of a range step ([begin, end); begin ==
  // end for a single step).
  uint32_t range_begin() const { return range_begin_; }
  uint32_t range_end() const { return range_end_; }

  // One packet's reply (for tests): what halted() would send back.
  std::string handle(const std::string &packet, GdbResume *resume);

 private:
  // A packet's payload, acknowledged; false once the peer has gone.
  bool read_packet(std::string &payload);
  void send(const std::string &payload);
  std::string stop_reply() const;
  std::string monitor(const std::string &cmd, bool *ok);

  GdbChannel &ch_;
  GdbTarget &t_;
  GdbStop last_stop_;
  bool first_stop_ = true;
  bool lost_ = false;
  uint32_t range_begin_ = 0, range_end_ = 0;
  std::string last_sent_;
};

// A listening socket on 127.0.0.1 that takes one debugger.
class GdbListener {
 public:
  GdbListener() = default;
  ~GdbListener();
  GdbListener(const GdbListener &) = delete;
  GdbListener &operator=(const GdbListener &) = delete;
  // Port 0 picks a free one (port() says which). False with a reason.
  bool listen(int port, std::string *error);
  int port() const { return port_; }
  // Waits for the debugger; null with a reason on failure.
  GdbChannel *accept(std::string *error);
  // Closes the debugger's connection.
  void hang_up() { conn_.reset(); }

 private:
  int fd_ = -1, port_ = 0;
  std::unique_ptr<GdbChannel> conn_;
};

}  // namespace emu
