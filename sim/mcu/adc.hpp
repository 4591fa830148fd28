// ADC1. (Model to be completed: power-up, calibration, single software-triggered
// conversion of channel 5 with its conversion time, EOC, DR.)
#pragma once
#include <cstdint>

#include "sim/mcu/bus.hpp"

namespace sim {

class Board;

class Adc : public Device {
public:
    static constexpr std::uint32_t BASE = 0x4001'2400;
    explicit Adc(Board& board);
    void reset();

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    std::uint64_t conversions() const { return conversions_; }

private:
    Board& board_;
    std::uint64_t conversions_ = 0;
};

}  // namespace sim
