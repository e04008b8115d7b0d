// A small deterministic generator (splitmix64) for every random source of the
// simulator (the meter, the radio's random number registers): the same seed
// gives the same run on every host.
#pragma once

#include <cstdint>

namespace sim {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }                     // [0, n), n > 0

 private:
  uint64_t s_;
};

}  // namespace sim
