// The pulse LED on PA2, lit while the pin drives low.
#pragma once
#include <cstdint>

namespace sim {

class Board;

class Led {
  public:
    explicit Led(Board& board);
    bool lit() const;
    std::uint64_t flashes() const { return flashes_; }

  private:
    Board& board_;
    std::uint64_t flashes_ = 0;
};

}  // namespace sim
