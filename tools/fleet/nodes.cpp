// One node in this process, and many in worker processes whose streams are
// merged back in time order.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "vantorel/frames.h"
#include "runs.h"
#include "sim/simulation.h"

namespace fleet {

namespace {

// Runs node simulations and turns their radio events into Tx records on the fleet's common time
// axis. simulate_node does one node in the calling process. run_nodes forks a worker per node; the
// worker appends its records to its slot's work file and sends its Emission, or an error text,
// through a pipe. The parent notes which byte range of which file belongs to which node, and once
// the workers are done it merges those ranges through NodeCursor objects into sink. So on_node and
// progress are called while workers finish, and sink only afterwards.
uint64_t field_u64(const sim::Event &e, const char *key) { return e.get_uint(key, 0); }

// Keeps the node's transmissions, shifted to fleet time.
class TxCollector : public sim::EventSink {
 public:
  TxCollector(uint32_t node, ns_t offset, std::vector<Tx> &out) : node_(node), offset_(offset), out_(out) {}
  void emit(const sim::Event &e) override {
    if (e.kind != sim::kind::kRadioTx) return;
    Tx tx;
    tx.node = node_;
    // Event times count from the node's own power-on: an event at 3 s on a node started at 2 s
    // lands at 5 s.
    tx.t_start = offset_ + static_cast<ns_t>(field_u64(e, "t_start_ns"));
    tx.t_end = tx.t_start + static_cast<ns_t>(field_u64(e, "airtime_ns"));
    tx.freq_hz = field_u64(e, "freq_hz");
    tx.sf = static_cast<uint8_t>(field_u64(e, "sf"));
    tx.bw_hz = static_cast<uint32_t>(field_u64(e, "bw_hz"));
    tx.preamble = static_cast<uint16_t>(field_u64(e, "preamble"));
    tx.tx_dbm = static_cast<float>(e.get_real("power_dbm", 0));
    tx.received = e.get_bool("received", false);
    // A frame without hex, or one that does not decode, is still recorded because it occupies air;
    // sequence and kind then keep Tx's defaults.
    if (e.has("hex")) {
      const vantorel::DecodeResult r = vantorel::decode_hex(e.get_str("hex"));
      if (r.ok()) {
        tx.sequence = r.frame.sequence;
        tx.kind = r.frame.kind;
      }
    }
    out_.push_back(tx);
  }

 private:
  uint32_t node_;
  ns_t offset_;
  std::vector<Tx> &out_;
};

// Repeats after short writes and interrupted calls. Zero bytes succeed at once, which is the case
// of a node that sent nothing.
bool write_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One node's records in a worker's file, read a few at a time.
class NodeCursor : public TxSource {
 public:
  NodeCursor(int fd, off_t offset, uint64_t count) : fd_(fd), offset_(offset), left_(count) {}
  bool next(Tx &tx) override {
    // Also true on the first call, when both are 0, so the first batch is loaded here.
    if (pos_ == buf_.size()) {
      if (left_ == 0) return false;
      const size_t n = left_ < kBatch ? static_cast<size_t>(left_) : kBatch;
      buf_.resize(n);
      const size_t bytes = n * sizeof(Tx);
      // pread takes an explicit offset and leaves the descriptor's own position alone, so many
      // cursors can share one file. A short read counts as an error.
      ssize_t got = ::pread(fd_, buf_.data(), bytes, offset_);
      if (got != static_cast<ssize_t>(bytes)) throw std::runtime_error("cannot read back a node's transmissions");
      offset_ += static_cast<off_t>(bytes);
      left_ -= n;
      pos_ = 0;
    }
    tx = buf_[pos_++];
    // Swapping releases the memory at once, where clear would keep the capacity; there is one
    // cursor per node, so this adds up. With both at 0 the next call finds nothing left and
    // returns false.
    if (pos_ == buf_.size() && left_ == 0) std::vector<Tx>().swap(buf_), pos_ = 0;
    return true;
  }

 private:
  static constexpr size_t kBatch = 16;
  int fd_;
  off_t offset_;
  uint64_t left_;
  std::vector<Tx> buf_;
  size_t pos_ = 0;
};

}  // namespace

bool simulate_node(const FleetConfig &c, const NodeParams &p, std::vector<Tx> &out, std::string &error) {
  out.clear();
  if (p.power_on_ns >= c.duration_ns) return true;  // powered up after the end
  // Only the time left after power-on is simulated.
  const ns_t span = c.duration_ns - p.power_on_ns;
  sim::SimOptions o;
  o.variant = c.variant;
  o.runner = c.runner;
  o.image = c.image;
  o.firmware = c.firmware;
  o.seed = p.seed;
  o.meter.seed = p.seed;
  o.machine.msi_ppm = p.clock_ppm;
  o.seconds = static_cast<double>(span) / 1e9;
  // uid must hold 24 hex digits, two per byte: i = 3 reads digits 6 and 7.
  for (size_t i = 0; i < 12; ++i)
    o.machine.uid[i] = static_cast<uint8_t>(std::strtoul(p.uid.substr(2 * i, 2).c_str(), nullptr, 16));
  TxCollector collect(p.index, p.power_on_ns, out);
  sim::RunResult r = sim::run_simulation(o, collect);
  // Other stop reasons count as success. On these two, out may already hold some frames.
  if (r.reason == sim::StopReason::load_error || r.reason == sim::StopReason::emulation_error) {
    error = "node " + std::to_string(p.index) + ": " + r.error;
    return false;
  }
  return true;
}

// The 16 is NodeCursor's batch size and has to change together with kBatch.
size_t merge_bytes_per_node() { return sizeof(NodeCursor) + 16 * sizeof(Tx) + sizeof(NodeTally) + 160; }

// Shifts the frames back to the node's own time, so the windows and the observed time both start
// at power-on. txs must be in start order, as air_of compares neighbours.
Emission node_air(const FleetConfig &c, const NodeParams &p, const std::vector<Tx> &txs) {
  std::vector<Burst> b(txs.size());
  std::transform(txs.begin(), txs.end(), b.begin(), [&p](const Tx &t) {
    return Burst{t.t_start - p.power_on_ns, t.t_end - p.power_on_ns, t.freq_hz, t.bw_hz, t.tx_dbm};
  });
  const ns_t powered = p.power_on_ns < c.duration_ns ? c.duration_ns - p.power_on_ns : 0;
  Emission e = air_of(b, powered);
  e.lbt_us = 0;  // the firmware transmits without listening
  e.antenna_gain_dbi = c.antenna_gain_dbi;
  return e;
}

bool run_nodes(const FleetConfig &c, const std::vector<uint32_t> &nodes, unsigned jobs,
               const std::function<void(const Tx &)> &sink, const std::function<void(size_t)> &progress,
               std::string &error, const std::function<void(uint32_t, const Emission &)> &on_node) {
  if (jobs == 0) jobs = 1;
  // Eight jobs for three nodes become three slots. An empty list skips the workers and succeeds
  // with an empty merge.
  if (jobs > nodes.size() && !nodes.empty()) jobs = static_cast<unsigned>(nodes.size());
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp");
  // A place for one worker at a time; pid 0 marks it free. The file outlives each worker, with
  // start marking where the current one's records begin and size where the accepted ones end.
  struct Slot {
    int fd = -1;
    off_t size = 0;
    pid_t pid = 0;
    int err_fd = -1;  // the worker's reason when it fails
    uint32_t node = 0;
    off_t start = 0;
  };
  std::vector<Slot> slots(jobs);
  auto close_all = [&] {
    for (Slot &s : slots)
      if (s.fd >= 0) ::close(s.fd), s.fd = -1;
  };
  for (Slot &s : slots) {
    std::string path = dir + "/vantorel-fleet-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    s.fd = ::mkstemp(name.data());
    if (s.fd < 0) {
      error = "cannot make a work file in " + dir + ": " + std::strerror(errno);
      close_all();
      return false;
    }
    ::unlink(name.data());  // gone with the last descriptor, whatever happens
  }
  struct Extent {
    int slot = -1;
    off_t offset = 0;
    uint64_t count = 0;
  };
  std::vector<Extent> extents(nodes.size());
  std::vector<size_t> where(nodes.size());  // node order in 'nodes' -> extent
  size_t next = 0, done = 0;
  unsigned running = 0;
  std::string failure;
  // Waits after each signal so that no child is left unreaped or still writing when the files are
  // closed.
  auto stop_children = [&] {
    for (Slot &s : slots)
      if (s.pid > 0) {
        ::kill(s.pid, SIGTERM);
        ::waitpid(s.pid, nullptr, 0);
        s.pid = 0;
      }
    for (Slot &s : slots)
      if (s.err_fd >= 0) ::close(s.err_fd), s.err_fd = -1;
  };
  // Pending stdio output would otherwise be copied into each child and could be printed twice.
  std::fflush(nullptr);
  while (failure.empty() && (next < nodes.size() || running > 0)) {
    while (running < jobs && next < nodes.size()) {
      // Fewer workers than slots are running, so one is free.
      Slot &s = *std::find_if(slots.begin(), slots.end(), [](const Slot &x) { return x.pid == 0; });
      // This is an index into nodes, not a node number.
      s.node = static_cast<uint32_t>(next);
      s.start = s.size;
      int pfd[2];
      if (::pipe(pfd) != 0) {
        failure = std::string("cannot start a worker process: ") + std::strerror(errno);
        break;
      }
      pid_t pid = ::fork();
      if (pid < 0) {
        ::close(pfd[0]);
        ::close(pfd[1]);
        failure = std::string("cannot start a worker process: ") + std::strerror(errno);
        break;
      }
      if (pid == 0) {
        // A worker never outlives the run it works for.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal will come; having process 1 as
        // parent reveals that.
        if (::getppid() == 1) ::_exit(1);
        ::close(pfd[0]);
        std::vector<Tx> txs;
        std::string err;
        const NodeParams np = node_params(c, nodes[next]);
        // The descriptor is shared across fork, file position included, so this worker's records
        // land right behind those of the slot's earlier workers.
        if (simulate_node(c, np, txs, err) && !write_all(s.fd, txs.data(), txs.size() * sizeof(Tx)))
          err = "node " + std::to_string(nodes[next]) + ": cannot write its transmissions: " + std::strerror(errno);
        if (!err.empty()) {
          write_all(pfd[1], err.data(), err.size());
          ::_exit(1);
        }
        // What the node sent, for the region's rules, is told on the pipe.
        const Emission air = node_air(c, np, txs);
        ::_exit(write_all(pfd[1], &air, sizeof air) ? 0 : 1);
      }
      ::close(pfd[1]);
      // The parent has closed its write end, so reading reaches end of file once the worker is
      // gone.
      s.err_fd = pfd[0];
      s.pid = pid;
      ++running;
      ++next;
    }
    if (running == 0) break;
    int st = 0;
    pid_t pid = ::waitpid(-1, &st, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      failure = std::string("lost track of the workers: ") + std::strerror(errno);
      break;
    }
    for (Slot &s : slots) {
      if (s.pid != pid) continue;
      // Cleared before the checks below, so that stop_children does not signal a process already
      // reaped.
      s.pid = 0;
      --running;
      std::string why;
      char buf[512];
      // The pipe is read only after the worker's exit, so whatever it sends must fit in the pipe's
      // buffer; more would block the worker for good.
      ssize_t got;
      while ((got = ::read(s.err_fd, buf, sizeof buf)) > 0) why.append(buf, static_cast<size_t>(got));
      ::close(s.err_fd);
      s.err_fd = -1;
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        failure = !why.empty()      ? why
                  : WIFSIGNALED(st) ? "node " + std::to_string(nodes[s.node]) + ": its worker died of signal " +
                                          std::to_string(WTERMSIG(st))
                                    : "node " + std::to_string(nodes[s.node]) + " could not be simulated";
        break;
      }
      if (why.size() != sizeof(Emission)) {
        failure = "node " + std::to_string(nodes[s.node]) + ": its worker's report came back damaged";
        break;
      }
      Emission air;
      // Emission crosses the pipe as raw bytes, so it must stay trivially copyable, without
      // strings or other owned memory.
      std::memcpy(&air, why.data(), sizeof air);
      if (on_node) on_node(nodes[s.node], air);
      struct stat sb;
      if (::fstat(s.fd, &sb) != 0 || (sb.st_size - s.start) % static_cast<off_t>(sizeof(Tx)) != 0) {
        failure = "node " + std::to_string(nodes[s.node]) + ": its transmissions came back damaged";
        break;
      }
      s.size = sb.st_size;
      extents[s.node] = {static_cast<int>(&s - slots.data()), s.start,
                         static_cast<uint64_t>((sb.st_size - s.start) / static_cast<off_t>(sizeof(Tx)))};
      ++done;
      if (progress) progress(done);
    }
  }
  if (!failure.empty()) {
    stop_children();
    close_all();
    error = failure;
    return false;
  }
  // Exceptions from a cursor's read or from sink end here as an ordinary error return.
  try {
    std::vector<std::unique_ptr<TxSource>> sources;
    sources.reserve(nodes.size());
    std::transform(extents.begin(), extents.end(), std::back_inserter(sources), [&slots](const Extent &e) {
      return std::make_unique<NodeCursor>(slots[e.slot].fd, e.offset, e.count);
    });
    Merge merge(std::move(sources));
    Tx tx;
    while (merge.next(tx)) sink(tx);
  } catch (const std::exception &ex) {
    close_all();
    error = ex.what();
    return false;
  }
  close_all();
  return true;
}

}  // namespace fleet
