// TIM3: the sounder's timer. (Model to be completed: prescaler, auto-reload with preload,
// PWM mode 1 on channels 1 and 2 with compare preload, outputs on PA6 and PA7.)
#pragma once
#include <cstdint>

#include "sim/mcu/bus.hpp"

namespace sim {

class Board;

class Tim3 : public Device {
public:
    static constexpr std::uint32_t BASE = 0x4000'0400;
    explicit Tim3(Board& board);
    void reset();

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // Channel 2 produces a tone: counter running, CC2E on, non-zero duty.
    bool channel2_sounding() const;

private:
    Board& board_;
};

}  // namespace sim
