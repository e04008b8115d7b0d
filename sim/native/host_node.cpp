// Runs the firmware compiled for the host (a shared object) on the Machine.
#include "sim/host_node.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "raw_copy.h"
#include "sim/seam.h"
#include "stack_switch.h"

#ifndef VANTOREL_FW_DIR
#define VANTOREL_FW_DIR "build/host/firmware"
#endif

namespace sim {

std::string default_firmware_path(const std::string &variant) {
  const char *dir = std::getenv("VANTOREL_FW_DIR");
  return std::string(dir && *dir ? dir : VANTOREL_FW_DIR) + "/libfw-" + variant + ".so";
}

namespace {
constexpr size_t kStackSize = 4u << 20;

struct Segment {
  unsigned char *addr;
  std::vector<unsigned char> image;
};

struct PhdrQuery {
  uintptr_t base;
  std::vector<Segment> *out;
  bool found;
};

int collect(struct dl_phdr_info *info, size_t, void *data) {
  PhdrQuery *q = static_cast<PhdrQuery *>(data);
  if (info->dlpi_addr != q->base) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) relro_end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
    if (start < relro_end) start = relro_end;  // made read-only after relocation
    if (start >= end) continue;
    Segment s;
    s.addr = reinterpret_cast<unsigned char *>(start);
    s.image.resize(end - start);
    raw_copy(s.image.data(), s.addr, s.image.size());
    q->out->push_back(std::move(s));
  }
  q->found = true;
  return 1;
}
}  // namespace

struct HostNode::Impl {
  void *handle = nullptr;
  std::string path;
  void (*reset_handler)() = nullptr;
  uint32_t *uw_tick = nullptr;
  std::vector<Segment> segments;
  void *stack = nullptr, *stack_map = nullptr;
  ucontext_t host_ctx{}, fw_ctx{};
  StackSwitch stack_switch;
  // The seam as this node left it (its machine, its vectors, its idle
  // history): another node may have taken the one seam of the process since.
  Seam seam_state;

  static void trampoline();
};

static HostNode::Impl *g_running = nullptr;

// Libraries a live node runs (their globals are that node's RAM), and the
// image each library's writable segments had when it was loaded, kept while
// it stays loaded: a node made after another on a library held open in the
// meantime (a fuzzing harness keeps it mapped) starts from that image too,
// not from where the last node stopped. A library loaded by someone else and
// never run by a node is taken as it stands.
static std::set<void *> g_live;
static std::map<void *, std::vector<Segment>> g_load_image;

static bool still_loaded(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

void HostNode::Impl::trampoline() {
  g_running->stack_switch.entered_firmware();
  g_running->reset_handler();
  for (;;) sim_hw_halt("Reset_Handler");  // main returned
}

void HostNode::reset_core(bool) {
  Impl &I = *impl_;
  for (Segment &s : I.segments) raw_copy(s.addr, s.image.data(), s.image.size());
  heap_reset(machine().heap());
  seam_attach(&machine());
  getcontext(&I.fw_ctx);
  I.fw_ctx.uc_stack.ss_sp = I.stack;
  I.fw_ctx.uc_stack.ss_size = kStackSize;
  I.fw_ctx.uc_link = nullptr;
  makecontext(&I.fw_ctx, &Impl::trampoline, 0);
}

void HostNode::load_system_memory(uint32_t addr, const uint8_t *data, size_t len) {
  sim_hw_load_system_memory(addr, data, len);
}

void HostNode::preset_tick(uint32_t ticks) {
  if (impl_->uw_tick) *impl_->uw_tick = ticks;
}

HostNode::HostNode(const std::string &path, const MachineConfig &config, EventSink &events,
                   std::unique_ptr<RadioModel> radio)
    : FirmwareNode(config, events, std::move(radio)), impl_(new Impl) {
  Impl &I = *impl_;
  I.path = path;
  I.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!I.handle) {
    const char *e = dlerror();
    set_error(std::string("cannot load firmware: ") + (e ? e : path));
    return;
  }
  if (!g_live.insert(I.handle).second) {
    // Its globals would be shared with another node: refuse.
    dlclose(I.handle);
    I.handle = nullptr;
    set_error("firmware library already loaded by another node: " + path);
    return;
  }
  I.reset_handler = reinterpret_cast<void (*)()>(dlsym(I.handle, "Reset_Handler"));
  I.uw_tick = static_cast<uint32_t *>(dlsym(I.handle, "uwTick"));
  if (!I.reset_handler) {
    set_error("firmware has no Reset_Handler: " + path);
    return;
  }
  struct link_map *lm = nullptr;
  if (dlinfo(I.handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) {
    set_error("cannot inspect the firmware's segments: " + path);
    return;
  }
  auto kept = g_load_image.find(I.handle);
  if (kept != g_load_image.end()) {
    I.segments = kept->second;
  } else {
    PhdrQuery q{static_cast<uintptr_t>(lm->l_addr), &I.segments, false};
    dl_iterate_phdr(collect, &q);
    if (!q.found) {
      set_error("cannot find the firmware's segments: " + path);
      return;
    }
    g_load_image[I.handle] = I.segments;
  }
  // The firmware's stack, with a guard page below it so an overflow faults
  // at once instead of overwriting the host's memory.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) {
    set_error("cannot map the firmware stack");
    return;
  }
  mprotect(map, page, PROT_NONE);
  I.stack_map = map;
  I.stack = static_cast<char *>(map) + page;
}

HostNode::~HostNode() {
  Impl &I = *impl_;
  if (seam().machine == &machine()) {
    seam_attach(nullptr);
    seam().on_stop = nullptr;
  }
  if (g_running == &I) g_running = nullptr;
  if (I.handle) {
    heap_reset(machine().heap());
    g_live.erase(I.handle);
    // Held open elsewhere, the library stays mapped as this node left it;
    // its load-time image is kept for the next node.
    if (dlclose(I.handle) == 0 && !still_loaded(I.path)) g_load_image.erase(I.handle);
  }
  if (I.stack_map) munmap(I.stack_map, kStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

void *HostNode::symbol(const char *name) const { return impl_->handle ? dlsym(impl_->handle, name) : nullptr; }

bool HostNode::begin_run(ns_t until) {
  Impl &I = *impl_;
  Seam &s = seam();
  g_running = &I;
  if (s.machine != &machine()) s = I.seam_state;
  s.on_stop = [&I](StopReason) { I.stack_switch.to_host(&I.fw_ctx, &I.host_ctx); };
  s.stop_at = until;
  s.stop_now = false;
  return true;
}

FirmwareNode::Stop HostNode::execute(ns_t, RunResult &) {
  Impl &I = *impl_;
  Seam &s = seam();
  I.stack_switch.to_firmware(&I.host_ctx, &I.fw_ctx, I.stack, kStackSize);
  switch (s.stop_reason) {
    case StopReason::requested: s.stop_now = false; return {StopReason::requested, "", ""};
    case StopReason::terminal_halt: return {StopReason::terminal_halt, s.halt_where ? s.halt_where : "", ""};
    default: return {StopReason::time_limit, "", ""};
  }
}

void HostNode::stop_soon() { seam().stop_now = true; }

void HostNode::refreshed() { heap_check(machine(), "firmware", "refresh"); }

void HostNode::end_run(const RunResult &) {
  heap_check(machine(), "firmware", "end_of_run");
  impl_->seam_state = seam();
}

}  // namespace sim
