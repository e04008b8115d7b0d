// The station's reading of a datagram on any bytes: never a crash, an
// acknowledgement only for a well-formed PUSH_DATA or PULL_DATA (with its
// token), and a frame to store only when the frame reader accepted it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "udp.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz station: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const station::Datagram d = station::read_datagram(data, size);
  if (!d.ack.empty()) {
    if (size < 12 || data[0] != 2 || (data[3] != station::kPushData && data[3] != station::kPullData))
      fail("an acknowledgement for a datagram that is no PUSH_DATA or PULL_DATA");
    if (d.ack.size() != 4 || d.ack[1] != data[1] || d.ack[2] != data[2]) fail("an acknowledgement without its token");
  }
  if (d.reason.empty() && d.ack.empty() && d.identifier != station::kTxAck) fail("a datagram neither read nor refused");
  for (const station::Uplink &u : d.uplinks) {
    if (u.reason.empty() && (!u.decoded.ok() || u.bytes.size() != 42)) fail("a refused frame would be stored");
    if (!u.reason.empty() && u.detail.empty()) fail("a reason without its detail");
  }
  return 0;
}
