// Cycle estimates for the Cortex-M3, per translated block: each instruction costs what the
// Cortex-M3 technical reference manual gives its class (instruction timings), with a
// pipeline refill of P = 2 cycles after a taken branch. A block is decoded once (Capstone)
// and its cost cached, so time costs one addition per block executed.
#pragma once
#include <cstdint>

namespace bench {

inline constexpr unsigned REFILL_CYCLES = 2;  // P: 1 to 3 on the core, by target alignment

struct BlockCost {
    std::uint32_t size = 0;  // bytes: a cached cost is valid for a block of this size
    std::uint16_t instructions = 0;
    std::uint16_t cycles = 0;      // when the block's last instruction does not branch
    std::uint8_t taken_extra = 0;  // added when a conditional last instruction branches
    std::uint8_t flags = 0;

    static constexpr std::uint8_t ENDS_IN_WFI = 1;
    static constexpr std::uint8_t SPECIAL = 2;  // the engine's own code: see Engine
};

class CycleModel {
  public:
    CycleModel();
    ~CycleModel();
    CycleModel(const CycleModel&) = delete;
    CycleModel& operator=(const CycleModel&) = delete;

    BlockCost block(const std::uint8_t* code, std::uint32_t size, std::uint32_t address) const;

  private:
    std::size_t handle_ = 0;
};

}  // namespace bench
