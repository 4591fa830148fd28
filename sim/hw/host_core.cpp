/*
 * Runs firmware code on the host against a simulated board, turning each register access,
 * exclusive access and WFI into simulated time. The free functions at the end forward to the
 * current HostCore, and nearly everything goes through spend(), which moves the timeline from
 * event to event and calls take_exceptions() at each stop. Handlers are called as plain functions,
 * and their own accesses come back through spend(), so a handler can itself be pre-empted.
 */
#include "sim/hw/host_core.hpp"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
HostCore* g_current = nullptr;
}

// Cores nest: the previous one is put back on destruction, so they must be destroyed in the
// reverse order of their construction.
HostCore::HostCore(Board& board) : board_(board), previous_(g_current) {
    g_current = this;
}
HostCore::~HostCore() {
    g_current = previous_;
}

HostCore& HostCore::current() {
    if (!g_current) {
        std::fprintf(stderr, "host core: firmware code ran with no HostCore in place\n");
        std::abort();
    }
    return *g_current;
}

std::uint32_t HostCore::load(std::uint32_t addr, unsigned size) {
    std::uint32_t v = board_.bus.read(addr, size);
    spend(ACCESS_CYCLES);
    return v;
}

void HostCore::store(std::uint32_t addr, std::uint32_t value, unsigned size) {
    board_.bus.write(addr, value, size);
    spend(ACCESS_CYCLES);
}

// The timeline stops at each event up to and including target, so an exception raised by an event
// is taken at that event's time and not at the end of the n cycles.
void HostCore::spend(Cycles n) {
    Cycles target = board_.timeline.now() + n;
    for (;;) {
        take_exceptions();
        Cycles next = board_.timeline.next();
        if (next > target) break;
        board_.timeline.advance_to(next);
    }
    board_.timeline.advance_to(target);
    take_exceptions();
}

void HostCore::take_exceptions() {
    for (;;) {
        unsigned exc = exceptions::to_take(board_.scs, {});
        if (exc == 0) return;
        if (!handlers_[exc]) {
            std::fprintf(stderr, "host core: exception %u taken, but no handler is installed\n",
                         exc);
            std::abort();
        }
        // Activated before the handler runs, because the handler's own accesses reach
        // take_exceptions() again and must find this exception active.
        board_.scs.activate(exc);
        if (exceptions::ENTRY_CLEARS_MONITOR) monitor_open_ = false;
        ++taken_[exc];
        board_.timeline.advance(ENTRY_CYCLES);
        handlers_[exc]();
        board_.timeline.advance(RETURN_CYCLES);
        if (exceptions::RETURN_CLEARS_MONITOR) monitor_open_ = false;
        board_.scs.deactivate(exc);
    }
}

void HostCore::wfi() {
    ++wfis_;
    spend(1);
    // Sleep until an exception can be taken; time jumps from event to event.
    while (!exceptions::wfi_wakes(board_.scs, {})) {
        Cycles next = board_.timeline.next();
        if (next == NEVER) {
            std::fprintf(stderr, "host core: WFI with nothing left that could wake the core\n");
            std::abort();
        }
        board_.timeline.advance_to(next);
    }
    take_exceptions();
}

void HostCore::idle(Cycles n) {
    idle_until(board_.timeline.now() + n);
}

void HostCore::idle_until(Cycles t) {
    while (board_.timeline.now() < t) {
        take_exceptions();
        Cycles next = board_.timeline.next();
        board_.timeline.advance_to(next < t ? next : t);
    }
    take_exceptions();
}

std::uint8_t HostCore::ldrexb(volatile std::uint8_t* addr) {
    // Time passes first, so a handler taken in these cycles can neither close the new reservation
    // nor change the byte after it was read.
    spend(2);
    monitor_open_ = true;
    monitor_addr_ = addr;
    return *addr;
}

std::uint32_t HostCore::strexb(std::uint8_t value, volatile std::uint8_t* addr) {
    bool ok = monitor_open_ && monitor_addr_ == addr;
    // A forced failure is used up even by a store that would have failed anyway.
    if (strex_failures_) {
        --strex_failures_;
        ok = false;
    }
    monitor_open_ = false;  // every store-exclusive ends the reservation
    if (ok) *addr = value;
    spend(2);
    return ok ? 0 : 1;
}

void HostCore::set_handler(unsigned exception, void (*handler)()) {
    handlers_[exception] = handler;
}

// ---- the seams' free functions ------------------------------------------------------

std::uint32_t host_load(std::uint32_t addr, unsigned size) {
    return HostCore::current().load(addr, size);
}
void host_store(std::uint32_t addr, std::uint32_t value, unsigned size) {
    HostCore::current().store(addr, value, size);
}
void host_cycles(std::uint64_t n) {
    HostCore::current().spend(n);
}
void host_wfi() {
    HostCore::current().wfi();
}
std::uint8_t host_ldrexb(volatile std::uint8_t* addr) {
    return HostCore::current().ldrexb(addr);
}
std::uint32_t host_strexb(std::uint8_t value, volatile std::uint8_t* addr) {
    return HostCore::current().strexb(value, addr);
}

}  // namespace sim
