// The piezo sounder on PA7. (Model to be completed: tone while PA7 carries TIM3 channel 2
// with a non-zero duty; a click on each level change while PA7 is a plain output.)
#pragma once
#include <cstdint>

namespace sim {

class Board;

class Piezo {
public:
    explicit Piezo(Board& board) : board_(board) {}
    bool tone() const { return false; }
    std::uint64_t clicks() const { return clicks_; }
    void clear_clicks() { clicks_ = 0; }

private:
    [[maybe_unused]] Board& board_;
    std::uint64_t clicks_ = 0;
};

}  // namespace sim
