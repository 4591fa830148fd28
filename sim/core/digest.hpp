// What a model shows of its state to the engine's fast-forward of busy-waits. A pass of a
// polling loop that leaves every model it reaches as it found it (equal digests before and
// after), and whose answers do not depend on time before a horizon, is repeated exactly by
// the next passes up to that horizon: their cycles are added without making their accesses.
// What such a pass does advance, but which decides nothing the model answers or does next
// (a count of reads, the time of the last watchdog refresh), the model leaves out of its
// digest and advances itself by as many passes as were counted.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/core/timeline.hpp"

namespace sim {

// A model's state as words, compared whole (no hash: two states never collide).
class Digest {
  public:
    void add(std::uint64_t v) { words_.push_back(v); }
    void clear() { words_.clear(); }
    bool operator==(const Digest&) const = default;

  private:
    std::vector<std::uint64_t> words_;
};

class Digestible {
  public:
    virtual ~Digestible() = default;
    // Every bit of state an access or a pin change may alter and that decides what the
    // model does later, and a count of whatever it records (a log, a trace): a pass that
    // records something is not repeated without its accesses.
    virtual void digest(Digest& d) const = 0;
    // The time until which the model, left as it is, gives every access the answer it gives
    // now (NEVER: its answers do not depend on time; now or earlier: they may change at
    // any time).
    virtual Cycles steady_until() const { return NEVER; }
    // Called before the pass that is compared, and once `n` more passes of `pass` cycles
    // each were counted after it without their accesses: the state left out of the digest
    // brought where those passes would have left it, each doing what the compared one did.
    virtual void mark() {}
    virtual void repeat(std::uint64_t /*n*/, Cycles /*pass*/) {}
};

}  // namespace sim
