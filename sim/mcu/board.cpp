#include "sim/mcu/board.hpp"

#include <cstdio>

#include "hw/registers.hpp"

namespace sim {

Board::Board()
    : scs(*this),
      rcc(*this),
      flash(*this),
      iwdg(*this),
      gpioa(*this, 'A', 0x4001'0800, RCC_APB2ENR_IOPAEN),
      gpiob(*this, 'B', 0x4001'0C00, RCC_APB2ENR_IOPBEN),
      tim2(*this),
      tim3(*this),
      adc1(*this),
      backup(*this),
      tube(*this),
      led(*this),
      piezo(*this),
      keys(*this),
      battery(*this),
      lcd(*this) {
    power_on();
}

void Board::report_fault(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    faults_.emplace_back(buf);
}

void Board::request_reset(ResetCause cause) {
    ++reset_counts_[static_cast<int>(cause)];
    if (on_reset_request) on_reset_request(cause);
}

void Board::system_reset() {
    scs.reset();
    rcc.reset();
    flash.reset();
    iwdg.reset();
    gpioa.reset();
    gpiob.reset();
    tim2.reset();
    tim3.reset();
    adc1.reset();
    backup.system_reset();
}

void Board::power_off() {
    system_reset();
    backup.power_off();
    lcd.power_off();
    powered_ = false;
}

void Board::power_on() {
    powered_ = true;
    backup.power_on();
    system_reset();
    lcd.power_on();
}

}  // namespace sim
