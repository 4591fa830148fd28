#include "sim/board/power.hpp"

#include "sim/board/board.hpp"

namespace sim {

namespace {
constexpr std::uint32_t RCC_BDCR = 0x4002'1020, BDCR_LSEON = 1u << 0;
// A red LED's forward voltage at about 1.5 mA: 1.8 V typical, 1.6 V at the low end (which
// draws the most).
constexpr double SUPPLY_V = 3.3, LED_VF_TYP = 1.8, LED_VF_LOW = 1.6;
// A 27 mm piezo disc: about 20 nF, up to 30 nF, charged to 3.3 V once per 4 kHz period.
constexpr double PIEZO_NF_TYP = 20, PIEZO_NF_MAX = 30, TONE_HZ = 4000;
constexpr double piezo_ma(double nf) {
    return nf * 1e-9 * SUPPLY_V * TONE_HZ * 1e3;
}
}  // namespace

const PowerModel::Figure PowerModel::FIGURES[LOADS] = {
    {"mcu_run", "DS5319 Run mode, 8 MHz HSE, code in flash, peripherals enabled", {5.5, 8.6}},
    {"mcu_sleep", "DS5319 Sleep mode, 8 MHz HSE, peripherals enabled", {3.0, 5.5}},
    {"adc", "DS5319 ADC characteristics, IDDA while powered", {0.8, 1.2}},
    {"lse", "DS5319 LSE oscillator characteristics, IDD", {0.0014, 0.0014}},
    {"display", "HD44780U power supply current at 3 V, fosc 270 kHz", {0.15, 0.3}},
    {"led",
     "(3.3 V - Vf 1.8 V, 1.6 V) / 1 kOhm",
     {(SUPPLY_V - LED_VF_TYP) / LED_RESISTOR_OHM * 1e3,
      (SUPPLY_V - LED_VF_LOW) / LED_RESISTOR_OHM * 1e3}},
    {"tone",
     "piezo 20 nF (30 nF) x 3.3 V x 4 kHz",
     {piezo_ma(PIEZO_NF_TYP), piezo_ma(PIEZO_NF_MAX)}},
};

PowerModel::PowerModel(Board& board) : board_(board) {}

PowerModel::Current PowerModel::load(Load l) const {
    if (l == DISPLAY && board_.settings.display_supply == DisplaySupply::V5) return DISPLAY_5V;
    return FIGURES[l].current;
}

void PowerModel::sample(Cycles core_asleep_total) {
    const Cycles now = board_.timeline.now();
    const Cycles lit = board_.led.lit_time();
    if (!started_) {
        started_ = true;
        last_ = now;
        last_asleep_ = core_asleep_total;
        last_lit_ = lit;
        return;
    }
    const Cycles dt = now - last_;
    if (dt == 0) return;
    std::array<double, LOADS> cycles{};
    if (board_.powered()) {
        const Cycles asleep = std::min(dt, core_asleep_total - last_asleep_);
        cycles[MCU_RUN] = double(dt - asleep);
        cycles[MCU_SLEEP] = double(asleep);
        if (board_.adc1.powered()) cycles[ADC_ON] = double(dt);
        if (board_.lcd.fitted()) cycles[DISPLAY] = double(dt);
        cycles[LED_LIT] = double(std::min(dt, lit - last_lit_));
        if (board_.piezo.tone()) cycles[TONE] = double(dt);
    }
    // The LSE runs from the backup domain whether or not main power is on.
    if (board_.bus.peek(RCC_BDCR, 4).value_or(0) & BDCR_LSEON) cycles[LSE_ON] = double(dt);
    for (unsigned l = 0; l < LOADS; ++l) {
        charge_[l] += cycles[l] * load(Load(l)).typ_ma;
        charge_max_[l] += cycles[l] * load(Load(l)).max_ma;
    }
    elapsed_ += dt;
    last_ = now;
    last_asleep_ = core_asleep_total;
    last_lit_ = lit;
}

PowerModel::Current PowerModel::average() const {
    Current c;
    if (!elapsed_) return c;
    for (unsigned l = 0; l < LOADS; ++l) {
        c.typ_ma += charge_[l];
        c.max_ma += charge_max_[l];
    }
    c.typ_ma /= double(elapsed_);
    c.max_ma /= double(elapsed_);
    return c;
}

}  // namespace sim
