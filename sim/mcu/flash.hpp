// The flash interface: only FLASH_ACR (latency, half-cycle, prefetch buffer).
#pragma once
#include <cstdint>

#include "sim/mcu/bus.hpp"

namespace sim {

class Board;

class Flash : public Device {
  public:
    explicit Flash(Board& board);
    void reset() { acr_ = 0x30; }  // prefetch buffer on and enabled out of reset
    std::uint32_t acr() const { return acr_; }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const override;

  private:
    Board& board_;
    std::uint32_t acr_ = 0x30;
};

}  // namespace sim
