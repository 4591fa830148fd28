// The three keys: OK on PB5, NEXT on PB6, cancel on PB7, pulling their pin low while held.
#pragma once
#include <cstdint>

namespace sim {

class Board;

class Keys {
  public:
    static constexpr unsigned OK = 1, NEXT = 2, CANCEL = 4;

    explicit Keys(Board& board);
    void hold(unsigned keys);     // these keys down (others as they were)
    void release();               // all keys up
    void release(unsigned keys);  // these keys up (others as they were)
    unsigned held() const { return held_; }

  private:
    void apply();
    Board& board_;
    unsigned held_ = 0;
};

}  // namespace sim
