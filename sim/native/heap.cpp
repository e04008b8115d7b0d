// The firmware's heap, seen through the linker's --wrap of malloc and free:
// counted per boot, able to fail on demand, and emptied at every reset.
#include <cstdlib>
#include <unordered_map>

#include "sim/seam.h"

namespace sim {
namespace heap_detail {
std::unordered_map<void *, size_t> &blocks() {
  static std::unordered_map<void *, size_t> b;
  return b;
}
}  // namespace heap_detail

// Called by HostNode at every boot.
void heap_reset(HeapStats &st) {
  auto &b = heap_detail::blocks();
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
  Machine *m = seam().machine;
  if (!m) {
    void *p = std::malloc(size ? size : 1);
    if (p) heap_detail::blocks()[p] = size;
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
  heap_detail::blocks()[p] = size;
  ++st.allocations;
  ++st.allocations_total;
  ++st.outstanding;
  st.bytes_outstanding += size;
  if (st.outstanding > st.peak_outstanding) st.peak_outstanding = st.outstanding;
  if (st.bytes_outstanding > st.peak_bytes) st.peak_bytes = st.bytes_outstanding;
  return p;
}

extern "C" void __wrap_free(void *p) {
  if (!p) return;
  auto &b = heap_detail::blocks();
  auto it = b.find(p);
  Machine *m = seam().machine;
  if (it == b.end()) {
    // A double free or a stray pointer: on the chip this corrupts the heap;
    // here it is reported and the pointer left alone.
    if (m) m->emit(Event(m->clock().now(), kind::kHwViolation).str("what", "free() of a block the heap does not own"));
    return;
  }
  if (m) {
    HeapStats &st = m->heap();
    ++st.frees;
    --st.outstanding;
    st.bytes_outstanding -= it->second;
  }
  b.erase(it);
  std::free(p);
}
