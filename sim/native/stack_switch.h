// Switching between the runner's stack and the firmware's own stack.
//
// AddressSanitizer keeps the bounds of the stack that runs; a plain
// swapcontext leaves it believing the runner's stack still runs while the
// firmware's frames are live, which can turn into false reports (or missed
// ones) on the firmware's stack. Each switch is announced to it; without the
// sanitizer this is a plain swapcontext.
#pragma once

#include <ucontext.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_STACK_SWITCH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SIM_STACK_SWITCH_ASAN)
#define SIM_STACK_SWITCH_ASAN 1
#endif
#ifdef SIM_STACK_SWITCH_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

class StackSwitch {
 public:
  // From the runner into the firmware (whose stack is [stack, stack+size)).
  void to_firmware(ucontext_t *host, ucontext_t *fw, void *stack, size_t size) {
#ifdef SIM_STACK_SWITCH_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack, size);
    swapcontext(host, fw);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    (void)stack;
    (void)size;
    swapcontext(host, fw);
#endif
  }
  // First thing on a freshly made firmware context.
  void entered_firmware() {
#ifdef SIM_STACK_SWITCH_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &host_bottom_, &host_size_);
#endif
  }
  // From the firmware back to the runner; returns when the runner resumes it.
  void to_host(ucontext_t *fw, ucontext_t *host) {
#ifdef SIM_STACK_SWITCH_ASAN
    __sanitizer_start_switch_fiber(&fw_fake_, host_bottom_, host_size_);
    swapcontext(fw, host);
    __sanitizer_finish_switch_fiber(fw_fake_, &host_bottom_, &host_size_);
#else
    swapcontext(fw, host);
#endif
  }

 private:
  const void *host_bottom_ = nullptr;
  size_t host_size_ = 0;
  void *fw_fake_ = nullptr;
};

}  // namespace sim
