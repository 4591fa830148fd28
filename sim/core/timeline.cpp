#include "sim/core/timeline.hpp"

namespace sim {

Timeline::EventId Timeline::add(std::function<void()> fire, Priority priority) {
    slots_.push_back({NEVER, std::move(fire), priority});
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
        // Of the events due now, the first of the highest priority.
        Slot* first = nullptr;
        for (Slot& s : slots_)
            if (s.at == now_ && (!first || s.priority < first->priority)) first = &s;
        first->at = NEVER;
        recompute();
        first->fire();
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
