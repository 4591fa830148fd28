// The piezo sounder on PA7. It sounds the tone while the pin carries TIM3 channel 2 as a
// square wave (alternate-function output, channel on, counter running, a compare value in
// force between 0 and the period), and clicks on each change of the pin's level while the
// pin is a general-purpose output, following GPIOA_ODR bit 7.
#pragma once
#include <cstdint>

namespace sim {

class Board;

class Piezo {
  public:
    explicit Piezo(Board& board);
    bool tone() const;
    std::uint64_t clicks() const { return clicks_; }
    void clear_clicks() { clicks_ = 0; }

  private:
    Board& board_;
    std::uint64_t clicks_ = 0;
};

}  // namespace sim
