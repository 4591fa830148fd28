#include "sim/parts/keys.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

// OK, NEXT and CANCEL on three neighbouring pins of one port, in the order of the key bits.
static_assert(pins::KEY_NEXT.pin == pins::KEY_OK.pin + 1 &&
              pins::KEY_CANCEL.pin == pins::KEY_OK.pin + 2);
static_assert(pins::KEY_NEXT.port == pins::KEY_OK.port &&
              pins::KEY_CANCEL.port == pins::KEY_OK.port);

Keys::Keys(Board& board) : board_(board) {
    apply();
}

void Keys::hold(unsigned keys) {
    held_ |= keys & 7u;
    apply();
}

void Keys::release() {
    held_ = 0;
    apply();
}

void Keys::release(unsigned keys) {
    held_ &= ~keys & 7u;
    apply();
}

void Keys::apply() {
    // A key connects its pin to ground; released, the pin is left to the pull-up.
    for (unsigned k = 0; k < 3; ++k)
        board_.port(pins::KEY_OK.port)
            .drive(pins::KEY_OK.pin + k, (held_ >> k) & 1u ? Drive::Low : Drive::Float);
}

}  // namespace sim
