#include "sim/core/timeline.hpp"

namespace sim {

Timeline::EventId Timeline::add(std::function<void()> fire) {
    slots_.push_back({NEVER, std::move(fire)});
    return static_cast<EventId>(slots_.size() - 1);
}

// The earliest time is searched afresh only when the slot moved later was the earliest.
void Timeline::schedule(EventId id, Cycles at) {
    Cycles was = slots_[id].at;
    slots_[id].at = at < now_ ? now_ : at;
    if (slots_[id].at < next_)
        next_ = slots_[id].at;
    else if (was == next_)
        recompute();
}

void Timeline::cancel(EventId id) {
    Cycles was = slots_[id].at;
    if (was == NEVER) return;
    slots_[id].at = NEVER;
    if (was == next_) recompute();
}

void Timeline::recompute() {
    next_ = NEVER;
    for (const Slot& s : slots_)
        if (s.at < next_) next_ = s.at;
}

void Timeline::advance_to(Cycles t) {
    while (next_ <= t) {
        now_ = next_;
        // Lowest slot first among events due at the same cycle: models added earlier
        // (the core's peripherals) act before the board parts.
        for (Slot& s : slots_) {
            if (s.at == now_) {
                s.at = NEVER;
                recompute();
                s.fire();
                break;
            }
        }
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
