// The core for unit tests: the host thread runs the firmware's code in thread mode; the
// host core counts time for every register access and intrinsic, and when an exception
// may pre-empt, it calls the handler right there, as the Cortex-M3 would between two
// instructions. Which exception is taken, and what wakes WFI, is the exception model's
// (sim/cortex_m3/exceptions.hpp), with the mask registers clear: firmware code on the host has
// no PRIMASK, FAULTMASK or BASEPRI.
#pragma once
#include <array>
#include <cstdint>

#include "sim/board/board.hpp"
#include "sim/cortex_m3/exceptions.hpp"

namespace sim {

class HostCore {
  public:
    // Cycles a load or store to a peripheral costs the core (address set-up and access).
    static constexpr Cycles ACCESS_CYCLES = 2;
    static constexpr Cycles ENTRY_CYCLES = exceptions::ENTRY_CYCLES;
    static constexpr Cycles RETURN_CYCLES = exceptions::RETURN_CYCLES;

    explicit HostCore(Board& board);  // becomes the core the seams use
    ~HostCore();
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;
    static HostCore& current();

    Board& board() { return board_; }

    // The seams.
    std::uint32_t load(std::uint32_t addr, unsigned size);
    void store(std::uint32_t addr, std::uint32_t value, unsigned size);
    void spend(Cycles n);  // time passes; due exceptions are taken
    void wfi();
    std::uint8_t ldrexb(volatile std::uint8_t* addr);
    std::uint32_t strexb(std::uint8_t value, volatile std::uint8_t* addr);

    // Test controls.
    void set_handler(unsigned exception, void (*handler)());
    void fail_next_strex(unsigned count = 1) { strex_failures_ += count; }
    // Thread mode does nothing for a while; exceptions run as they come.
    void idle(Cycles n);
    void idle_until(Cycles t);
    unsigned taken(unsigned exception) const { return taken_[exception]; }
    std::uint64_t wfi_count() const { return wfis_; }

  private:
    void take_exceptions();

    Board& board_;
    HostCore* previous_;
    std::array<void (*)(), EXC_COUNT> handlers_{};
    std::array<unsigned, EXC_COUNT> taken_{};
    bool monitor_open_ = false;
    const volatile void* monitor_addr_ = nullptr;
    unsigned strex_failures_ = 0;
    std::uint64_t wfis_ = 0;
};

}  // namespace sim
