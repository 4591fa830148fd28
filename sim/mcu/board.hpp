// The simulated board: the microcontroller's models on their bus and time base, and the
// parts around it (tube, display, keys, battery divider, LED, piezo).
#pragma once
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "sim/mcu/adc.hpp"
#include "sim/mcu/backup_domain.hpp"
#include "sim/mcu/bus.hpp"
#include "sim/mcu/flash.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/iwdg.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/scs.hpp"
#include "sim/mcu/tim2.hpp"
#include "sim/mcu/tim3.hpp"
#include "sim/mcu/timeline.hpp"
#include "sim/parts/battery.hpp"
#include "sim/parts/hd44780.hpp"
#include "sim/parts/keys.hpp"
#include "sim/parts/led.hpp"
#include "sim/parts/piezo.hpp"
#include "sim/parts/tube.hpp"

namespace sim {

enum class ResetCause { PowerOn, Watchdog, Software };

// What is fitted to the board. Changes to the crystals take effect from the next power-on.
struct BoardSettings {
    bool hse_fitted = true;
    bool lse_fitted = true;
    bool display_fitted = true;
    Cycles hse_startup = us(1500);    // 8 MHz crystal start-up time
    Cycles lse_startup = seconds(1);  // 32.768 kHz crystal start-up time
    double lsi_hz = 40'000.0;         // the watchdog's RC oscillator (nominal)
};

class Board {
  public:
    Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    BoardSettings settings;
    Timeline timeline;
    Bus bus;

    // The microcontroller, in the order its models are reset.
    Scs scs;
    Rcc rcc;
    Flash flash;
    Iwdg iwdg;
    Gpio gpioa;
    Gpio gpiob;
    Tim2 tim2;
    Tim3 tim3;
    Adc adc1;
    BackupDomain backup;

    // The parts on the board.
    Tube tube;
    Led led;
    Piezo piezo;
    Keys keys;
    BatteryDivider battery;
    Hd44780 lcd;

    // A model that sees the firmware do something the hardware would not do as meant
    // (a write ignored, a byte lost) reports it here, so that a test fails.
    [[gnu::format(printf, 2, 3)]] void report_fault(const char* fmt, ...);
    const std::vector<std::string>& faults() const { return faults_; }
    void clear_faults() { faults_.clear(); }

    // A reset of the core (watchdog, SYSRESETREQ). Whoever runs the core decides what
    // that means for the code running on it: the bench restarts the image.
    void request_reset(ResetCause cause);
    std::function<void(ResetCause)> on_reset_request;
    unsigned resets(ResetCause cause) const { return reset_counts_[static_cast<int>(cause)]; }

    // Reset of the main power domain's models; the backup domain keeps its state.
    void system_reset();
    void power_off();
    void power_on();
    bool powered() const { return powered_; }

  private:
    std::vector<std::string> faults_;
    unsigned reset_counts_[3] = {};
    bool powered_ = false;
};

}  // namespace sim
