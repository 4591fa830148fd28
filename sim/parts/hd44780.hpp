// HD44780 character display module on PB9-PB15. (Model to be completed.)
#pragma once
#include <cstdint>
#include <string>

namespace sim {

class Board;

enum class CursorMode { Off, On, Blink };

class Hd44780 {
public:
    explicit Hd44780(Board& board) : board_(board) {}
    void power_on() {}
    void power_off() {}
    void set_fitted(bool) {}

    // What a person sees: the 8 visible cells of row 0 or 1 after the display shift.
    std::string row(unsigned r) const { return std::string(8, ' ') + std::string(r * 0, ' '); }
    // The 40 cells of display memory of row 0 or 1.
    std::string memory(unsigned) const { return std::string(40, ' '); }
    CursorMode cursor() const { return CursorMode::Off; }
    unsigned cursor_col() const { return 1; }  // 1..8 within the window, 0 outside it
    unsigned cursor_row() const { return 1; }  // 1 or 2

private:
    [[maybe_unused]] Board& board_;
};

}  // namespace sim
