// The pulse LED on PA2, lit while the pin drives low.
#pragma once
#include <cstdint>

#include "sim/mcu/timeline.hpp"

namespace sim {

class Board;

class Led {
  public:
    explicit Led(Board& board);
    bool lit() const;
    std::uint64_t flashes() const { return flashes_; }
    // How long it has been lit since the board was made, up to now.
    Cycles lit_time() const;

  private:
    Board& board_;
    std::uint64_t flashes_ = 0;
    bool was_lit_ = false;
    Cycles since_ = 0, lit_total_ = 0;
};

}  // namespace sim
