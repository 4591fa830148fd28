// What is fitted to the board. Changes to the crystals take effect from the next power-on.
#pragma once
#include "sim/mcu/timeline.hpp"

namespace sim {

struct BoardSettings {
    bool hse_fitted = true;
    bool lse_fitted = true;
    bool display_fitted = true;
    Cycles hse_startup = us(1500);    // 8 MHz crystal start-up time
    Cycles lse_startup = seconds(1);  // 32.768 kHz crystal start-up time
    double lsi_hz = 40'000.0;         // the watchdog's RC oscillator (nominal)
};

}  // namespace sim
