// The firmware's heap, seen through the linker's --wrap of malloc and free:
// counted per boot, able to fail on demand, and emptied at every reset.
//
// A freed block is not handed back at once: it is filled with a poison byte
// and held in a quarantine of the most recent frees, so a write into it
// (through a stale pointer, or a reception still armed into it) lands in
// memory nobody else owns and shows as a changed poison byte. The poison is
// checked when a block leaves the quarantine, after every interrupt handler
// other than the tick, at each watchdog refresh and at the end of a run.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "sim/node.h"
#include "sim/seam.h"

namespace sim {
namespace heap_detail {

constexpr uint8_t kPoison = 0xDB;
constexpr size_t kQuarantineBlocks = 8;

struct Block {
  size_t size = 0;
  uint64_t nth = 0;  // which allocation of its boot it was (1-based)
};

struct Freed {
  uint8_t *p;
  Block block;
  bool reported;
};

std::unordered_map<void *, Block> &blocks() {
  static std::unordered_map<void *, Block> b;
  return b;
}

std::deque<Freed> &quarantine() {
  static std::deque<Freed> q;
  return q;
}

// True while every byte of [p, p + n) still holds the poison. This runs
// after every interrupt handler but the tick's (a byte received, a radio
// event) over the whole quarantine: the library's memcmp compares many bytes
// at a time where a byte loop compares one.
bool all_poison(const uint8_t *p, size_t n) {
  static const struct Poison {
    uint8_t bytes[1024];
    Poison() { std::memset(bytes, kPoison, sizeof bytes); }
  } poison;
  for (; n > sizeof poison.bytes; p += sizeof poison.bytes, n -= sizeof poison.bytes)
    if (std::memcmp(p, poison.bytes, sizeof poison.bytes) != 0) return false;
  return std::memcmp(p, poison.bytes, n) == 0;
}

// Reports a quarantined block whose poison was overwritten (once per block).
void check(Machine *m, Freed &f, const char *writer, const char *found) {
  if (f.reported) return;
  if (all_poison(f.p, f.block.size)) return;
  const uint8_t *end = f.p + f.block.size;
  const uint8_t *first = std::find_if(static_cast<const uint8_t *>(f.p), end, [](uint8_t b) { return b != kPoison; });
  if (first == end) return;
  f.reported = true;
  if (!m) return;
  const size_t changed = static_cast<size_t>(std::count_if(first, end, [](uint8_t b) { return b != kPoison; }));
  HeapViolation v;
  v.block = f.block.nth;
  v.size = f.block.size;
  v.offset = static_cast<uint64_t>(first - f.p);
  v.bytes = changed;
  v.writer = writer;
  v.found = found;
  emit_heap_violation(*m, v);
}

void release_oldest(Machine *m, const char *found) {
  Freed &f = quarantine().front();
  check(m, f, "firmware", found);
  std::free(f.p);
  quarantine().pop_front();
}

}  // namespace heap_detail

void heap_check(Machine &m, const char *writer, const char *found) {
  for (heap_detail::Freed &f : heap_detail::quarantine()) heap_detail::check(&m, f, writer, found);
}

bool heap_quarantine_empty() { return heap_detail::quarantine().empty(); }

// Called by HostNode at every boot.
void heap_reset(HeapStats &st) {
  using namespace heap_detail;
  Machine *m = seam().machine;
  while (!quarantine().empty()) release_oldest(m, "reset");
  auto &b = blocks();
  for (auto &kv : b) std::free(kv.first);
  st.reclaimed_total += b.size();
  b.clear();
  uint64_t total = st.allocations_total, reclaimed = st.reclaimed_total;
  st = HeapStats();
  st.allocations_total = total;
  st.reclaimed_total = reclaimed;
}
}  // namespace sim

using namespace sim;

extern "C" void *__wrap_malloc(size_t size) {
  seam_sync();
  ++seam().calls;
  Machine *m = seam().machine;
  if (!m) {
    void *p = std::malloc(size ? size : 1);
    if (p) heap_detail::blocks()[p] = {size, 0};
    return p;
  }
  HeapStats &st = m->heap();
  uint64_t nth = st.allocations + st.failed + 1;
  const MachineConfig &cfg = m->config();
  if (cfg.heap_fail_all || (cfg.heap_fail_nth && nth == cfg.heap_fail_nth)) {
    ++st.failed;
    return nullptr;
  }
  void *p = std::malloc(size ? size : 1);
  if (!p) {
    ++st.failed;
    return nullptr;
  }
  heap_detail::blocks()[p] = {size, nth};
  ++st.allocations;
  ++st.allocations_total;
  ++st.outstanding;
  st.bytes_outstanding += size;
  if (st.outstanding > st.peak_outstanding) st.peak_outstanding = st.outstanding;
  if (st.bytes_outstanding > st.peak_bytes) st.peak_bytes = st.bytes_outstanding;
  return p;
}

extern "C" void __wrap_free(void *p) {
  using namespace heap_detail;
  seam_sync();
  ++seam().calls;
  if (!p) return;
  auto &b = blocks();
  auto it = b.find(p);
  Machine *m = seam().machine;
  if (it == b.end()) {
    // A double free or a stray pointer: on the chip this corrupts the heap;
    // here it is reported and the pointer left alone.
    const bool again = std::any_of(quarantine().begin(), quarantine().end(), [p](const Freed &f) { return f.p == p; });
    if (m)
      m->emit(Event(m->clock().now(), kind::kHwViolation)
                  .str("what", again ? "free() of a block already freed" : "free() of a block the heap does not own"));
    return;
  }
  if (m) {
    HeapStats &st = m->heap();
    ++st.frees;
    --st.outstanding;
    st.bytes_outstanding -= it->second.size;
  }
  std::memset(p, kPoison, it->second.size);
  quarantine().push_back({static_cast<uint8_t *>(p), it->second, false});
  b.erase(it);
  if (quarantine().size() > kQuarantineBlocks) release_oldest(m, "quarantine_exit");
}
