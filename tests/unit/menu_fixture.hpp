// The menu's handlers on a started board: display, keys and pulse input set up, the clock
// running and the backup registers open, as after start-up.
#pragma once
#include <string>

#include "board/board.hpp"
#include "core/device_state.hpp"
#include "display/lcd.hpp"
#include "fixture.hpp"
#include "measure/pulse.hpp"
#include "time/rtc.hpp"
#include "time/settings.hpp"
#include "ui/keys.hpp"
#include "ui/menu.hpp"

inline std::string name(InputHandler h) {
    if (h == ui_main_nav) return "ui_main_nav";
    if (h == ui_config_menu) return "ui_config_menu";
    if (h == ui_clock_edit) return "ui_clock_edit";
    if (h == ui_confirm_delete) return "ui_confirm_delete";
    return "?";
}

class MenuTest : public BoardTest {
  protected:
    MenuTest() {
        clock_init();
        pulse_input_init();
        keys_init();
        lcd_init();
    }
    void SetUp() override {
        ASSERT_EQ(rtc_start(), 0);
        rtc_write(RTC_DEFAULT_TIME);  // 2008-09-24 16:12:18
    }
    // One event in the mailbox, then one pass's call of the handler in force.
    void press(std::uint8_t ev) {
        key_mailbox = ev;
        input_handler(dev_state);
    }
    void enter(std::uint8_t screen, InputHandler h, std::uint8_t sub = 0) {
        dev_state.screen = screen;
        dev_state.sub = sub;
        input_handler = h;
    }
};
