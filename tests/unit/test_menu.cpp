// The menu state machine: screen and handler transitions, and what each key changes.
#include "ui/menu.hpp"

#include <string>

#include "board/board.hpp"
#include "core/device_state.hpp"
#include "display/lcd.hpp"
#include "hw/registers.hpp"
#include "measure/pulse.hpp"
#include "menu_fixture.hpp"
#include "time/calendar.hpp"
#include "time/rtc.hpp"
#include "ui/keys.hpp"
#include "ui/screens.hpp"

namespace {

using Menu = MenuTest;

TEST_F(Menu, StartsOnTheRateScreenWithMainNavigation) {
    EXPECT_EQ(dev_state.screen, SCR_RATE);
    EXPECT_EQ(name(input_handler), "ui_main_nav");
}

TEST_F(Menu, Transitions) {
    struct Case {
        std::uint8_t screen;
        InputHandler handler;
        std::uint8_t sub;
        std::uint8_t event;
        std::uint8_t next_screen;
        InputHandler next_handler;
        std::uint8_t next_sub;
    };
    const auto main = ui_main_nav, config = ui_config_menu, edit = ui_clock_edit,
               confirm = ui_confirm_delete;
    const Case cases[] = {
        // Main screens: NEXT steps on and restarts the Max scroll.
        {SCR_RATE, main, 9, KEY_NEXT, SCR_MAX, main, 0},
        {SCR_MAX, main, 9, KEY_NEXT, SCR_DOSE, main, 0},
        {SCR_DOSE, main, 9, KEY_NEXT, SCR_CLOCK, main, 0},
        {SCR_CLOCK, main, 9, KEY_NEXT, SCR_CONFIG, main, 0},
        {SCR_CONFIG, main, 9, KEY_NEXT, SCR_RATE, main, 0},
        {SCR_MAX, main, 9, KEY_OK, SCR_DEL_MAX, confirm, 9},
        {SCR_DOSE, main, 9, KEY_OK, SCR_DEL_DOSE, confirm, 9},
        {SCR_CONFIG, main, 9, KEY_OK, SCR_ALARM, config, 9},
        {SCR_RATE, main, 9, KEY_OK, SCR_RATE, main, 9},
        {SCR_CLOCK, main, 9, KEY_OK, SCR_CLOCK, main, 9},
        {SCR_CLOCK, main, 9, KEY_CANCEL, SCR_RATE, main, 9},
        {SCR_MAX, main, 9, KEY_CANCEL, SCR_RATE, main, 9},
        {SCR_RATE, main, 9, 0, SCR_RATE, main, 9},
        // Repeats and combinations match nothing.
        {SCR_RATE, main, 9, KEY_NEXT | KEY_REPEAT, SCR_RATE, main, 9},
        {SCR_MAX, main, 9, KEY_OK | KEY_REPEAT, SCR_MAX, main, 9},
        {SCR_DOSE, main, 9, KEY_OK | KEY_NEXT, SCR_DOSE, main, 9},
        {SCR_CONFIG, main, 9, KEY_OK | KEY_CANCEL, SCR_CONFIG, main, 9},
        {SCR_CLOCK, main, 9, KEY_NEXT | KEY_CANCEL, SCR_CLOCK, main, 9},
        {SCR_MAX, main, 9, 7, SCR_MAX, main, 9},
        // Settings menu.
        {SCR_ALARM, config, 9, KEY_NEXT, SCR_UNIT, config, 9},
        {SCR_UNIT, config, 9, KEY_NEXT, SCR_INTEGRATION, config, 9},
        {SCR_INTEGRATION, config, 9, KEY_NEXT, SCR_SET_CLOCK, config, 9},
        {SCR_SET_CLOCK, config, 9, KEY_NEXT, SCR_ALARM, config, 9},
        {SCR_ALARM, config, 9, KEY_CANCEL, SCR_RATE, main, 9},
        {SCR_UNIT, config, 9, KEY_CANCEL, SCR_RATE, main, 9},
        {SCR_INTEGRATION, config, 9, KEY_CANCEL, SCR_RATE, main, 9},
        {SCR_SET_CLOCK, config, 9, KEY_CANCEL, SCR_RATE, main, 9},
        {SCR_SET_CLOCK, config, 9, KEY_OK, SCR_CLOCK_EDIT, edit, 0},
        {SCR_SET_CLOCK, config, 9, KEY_NEXT | KEY_REPEAT, SCR_SET_CLOCK, config, 9},
        {SCR_SET_CLOCK, config, 9, KEY_OK | KEY_CANCEL, SCR_SET_CLOCK, config, 9},
        {SCR_UNIT, config, 9, 0, SCR_UNIT, config, 9},
        // Clock editor: NEXT picks the field, cancel leaves with the field kept.
        {SCR_CLOCK_EDIT, edit, 0, KEY_NEXT, SCR_CLOCK_EDIT, edit, 1},
        {SCR_CLOCK_EDIT, edit, 4, KEY_NEXT, SCR_CLOCK_EDIT, edit, 5},
        {SCR_CLOCK_EDIT, edit, 5, KEY_NEXT, SCR_CLOCK_EDIT, edit, 0},
        {SCR_CLOCK_EDIT, edit, 2, KEY_NEXT | KEY_REPEAT, SCR_CLOCK_EDIT, edit, 2},
        {SCR_CLOCK_EDIT, edit, 2, KEY_NEXT | KEY_CANCEL, SCR_CLOCK_EDIT, edit, 2},
        {SCR_CLOCK_EDIT, edit, 3, KEY_CANCEL, SCR_SET_CLOCK, config, 3},
        {SCR_CLOCK_EDIT, edit, 3, KEY_CANCEL | KEY_REPEAT, SCR_CLOCK_EDIT, edit, 3},
        // Prompts: OK or cancel go back where the prompt came from.
        {SCR_DEL_DOSE, confirm, 9, KEY_OK, SCR_DOSE, main, 9},
        {SCR_DEL_DOSE, confirm, 9, KEY_CANCEL, SCR_DOSE, main, 9},
        {SCR_DEL_MAX, confirm, 9, KEY_OK, SCR_MAX, main, 0},
        {SCR_DEL_MAX, confirm, 9, KEY_CANCEL, SCR_MAX, main, 0},
        {SCR_DEL_MAX, confirm, 9, KEY_NEXT, SCR_DEL_MAX, confirm, 9},
        {SCR_DEL_DOSE, confirm, 9, KEY_NEXT, SCR_DEL_DOSE, confirm, 9},
        {SCR_DEL_DOSE, confirm, 9, KEY_OK | KEY_REPEAT, SCR_DEL_DOSE, confirm, 9},
        {SCR_DEL_MAX, confirm, 9, KEY_OK | KEY_CANCEL, SCR_DEL_MAX, confirm, 9},
    };
    for (const Case& c : cases) {
        enter(c.screen, c.handler, c.sub);
        press(c.event);
        SCOPED_TRACE(testing::Message() << "screen " << int(c.screen) << " " << name(c.handler)
                                        << " event 0x" << std::hex << int(c.event));
        EXPECT_EQ(dev_state.screen, c.next_screen);
        EXPECT_EQ(name(input_handler), name(c.next_handler));
        EXPECT_EQ(dev_state.sub, c.next_sub);
        EXPECT_EQ(key_mailbox, 0u) << "the handler takes the event";
    }
}

TEST_F(Menu, FiveNextPressesComeBackToTheRateScreen) {
    const std::uint8_t seen[] = {SCR_MAX, SCR_DOSE, SCR_CLOCK, SCR_CONFIG, SCR_RATE};
    for (std::uint8_t s : seen) {
        press(KEY_NEXT);
        EXPECT_EQ(dev_state.screen, s);
    }
}

TEST_F(Menu, TheAlarmThresholdStepsBy20To200AndBackToDisabled) {
    enter(SCR_ALARM, ui_config_menu);
    for (std::int32_t expected = 20; expected <= 200; expected += 20) {
        press(KEY_OK);
        EXPECT_EQ(dev_state.alarm_threshold, expected);
    }
    press(KEY_OK);
    EXPECT_EQ(dev_state.alarm_threshold, 0);
    EXPECT_EQ(dev_state.screen, SCR_ALARM);
}

TEST_F(Menu, OkOnTheUnitScreenTogglesTheUnitAndStoresIt) {
    enter(SCR_UNIT, ui_config_menu);
    dev_state.unit = UNIT_STD;
    dev_state.integration = INTEG_LONG;
    press(KEY_OK);
    EXPECT_EQ(dev_state.unit, UNIT_SI);
    EXPECT_EQ(board.backup.bkp(9), 0x0103u);
    press(KEY_OK);
    EXPECT_EQ(dev_state.unit, UNIT_STD);
    EXPECT_EQ(board.backup.bkp(9), 0x0003u);
    EXPECT_EQ(dev_state.screen, SCR_UNIT);
}

TEST_F(Menu, OkOnTheIntegrationScreenCyclesTheModesAndRestartsTheMeasurement) {
    enter(SCR_INTEGRATION, ui_config_menu);
    dev_state.integration = INTEG_NONE;
    dev_state.unit = UNIT_SI;
    meas_set_mode(INTEG_NONE);
    // Counting mode counts TIM2's external clock; the pulse-window modes time-stamp with
    // the prescaler at 5 us.
    struct Step {
        std::uint8_t mode;
        std::uint32_t smcr, psc;
    };
    const Step steps[] = {
        {INTEG_SHORT, 0, 39}, {INTEG_MEDIUM, 0, 39}, {INTEG_LONG, 0, 39}, {INTEG_NONE, 0xC200, 0}};
    for (const Step& s : steps) {
        TIM2_CNT.write(1234);  // a restart clears the count
        press(KEY_OK);
        EXPECT_EQ(dev_state.integration, s.mode);
        EXPECT_EQ(TIM2_SMCR.read(), s.smcr) << "mode " << int(s.mode);
        EXPECT_EQ(TIM2_PSC.read(), s.psc) << "mode " << int(s.mode);
        EXPECT_LT(TIM2_CNT.read(), 1234u) << "mode " << int(s.mode);
        EXPECT_EQ(board.backup.bkp(9), 0x0100u | s.mode) << "mode " << int(s.mode);
    }
    EXPECT_EQ(dev_state.screen, SCR_INTEGRATION);
}

TEST_F(Menu, OkOnTheDosePromptResetsTheDoseAndCancelKeepsIt) {
    dev_state.dose_acc = 3600;
    enter(SCR_DEL_DOSE, ui_confirm_delete);
    press(KEY_CANCEL);
    EXPECT_EQ(dev_state.dose_acc, 3600u);
    enter(SCR_DEL_DOSE, ui_confirm_delete);
    press(KEY_NEXT);
    EXPECT_EQ(dev_state.dose_acc, 3600u);
    press(KEY_OK);
    EXPECT_EQ(dev_state.dose_acc, 0u);
    EXPECT_EQ(dev_state.screen, SCR_DOSE);
}

TEST_F(Menu, OkOnTheMaximumPromptResetsTheMaximumToTheDefaultTime) {
    dev_state.max_rate = 57;
    dev_state.max_time = 1'300'000'000;
    enter(SCR_DEL_MAX, ui_confirm_delete);
    press(KEY_CANCEL);
    EXPECT_EQ(dev_state.max_rate, 57);
    EXPECT_EQ(dev_state.max_time, 1'300'000'000u);
    for (unsigned n = 1; n <= 4; ++n) board.backup.set_bkp(n, 0x5555);
    enter(SCR_DEL_MAX, ui_confirm_delete, 12);
    press(KEY_OK);
    EXPECT_EQ(dev_state.max_rate, 0);
    EXPECT_EQ(dev_state.max_time, 1222272738u);
    EXPECT_EQ(dev_state.screen, SCR_MAX);
    EXPECT_EQ(dev_state.sub, 0);
    // The halves of 0 and of 1222272738.
    EXPECT_EQ(board.backup.bkp(1), 0u);
    EXPECT_EQ(board.backup.bkp(2), 0u);
    EXPECT_EQ(board.backup.bkp(3), 26338u);
    EXPECT_EQ(board.backup.bkp(4), 18650u);
}

class ClockEditor : public Menu {
  protected:
    ClockEditor() {
        enter(SCR_CLOCK_EDIT, ui_clock_edit);
        edit_time = {.sec = 30, .min = 30, .hour = 12, .day = 15, .month = 6, .year = 110};
    }
};

TEST_F(ClockEditor, EachFieldStepsAndWrapsWithinItsRange) {
    struct Case {
        std::uint8_t sub;
        std::int32_t CalendarTime::*field;
        std::int32_t from, to;
    };
    const Case cases[] = {
        {0, &CalendarTime::hour, 22, 23},   {0, &CalendarTime::hour, 23, 0},
        {1, &CalendarTime::min, 58, 59},    {1, &CalendarTime::min, 59, 0},
        {2, &CalendarTime::sec, 0, 1},      {2, &CalendarTime::sec, 59, 0},
        {3, &CalendarTime::day, 30, 31},    {3, &CalendarTime::day, 31, 1},
        {4, &CalendarTime::month, 11, 12},  {4, &CalendarTime::month, 12, 1},
        {5, &CalendarTime::year, 108, 109}, {5, &CalendarTime::year, 199, 100},
    };
    for (const Case& c : cases) {
        const CalendarTime before = edit_time;
        dev_state.sub = c.sub;
        edit_time.*c.field = c.from;
        press(KEY_OK);
        EXPECT_EQ(edit_time.*c.field, c.to) << "field " << int(c.sub) << " from " << c.from;
        // The other fields are left alone.
        CalendarTime expected = before;
        expected.*c.field = c.to;
        EXPECT_EQ(edit_time.sec, expected.sec);
        EXPECT_EQ(edit_time.min, expected.min);
        EXPECT_EQ(edit_time.hour, expected.hour);
        EXPECT_EQ(edit_time.day, expected.day);
        EXPECT_EQ(edit_time.month, expected.month);
        EXPECT_EQ(edit_time.year, expected.year);
        edit_time = before;
    }
}

TEST_F(ClockEditor, EveryEventWithTheOkBitStepsTheField) {
    const std::uint8_t steps[] = {KEY_OK, KEY_OK | KEY_REPEAT, KEY_OK | KEY_NEXT, 0x83, 5, 0x85, 7,
                                  0x87};
    for (std::uint8_t ev : steps) press(ev);
    EXPECT_EQ(edit_time.hour, 12 + 8);
    const std::uint8_t nothing[] = {0, KEY_NEXT | KEY_REPEAT, KEY_NEXT | KEY_CANCEL, 0x86, 0x84};
    for (std::uint8_t ev : nothing) press(ev);
    EXPECT_EQ(edit_time.hour, 20);
    EXPECT_EQ(dev_state.sub, 0);
    EXPECT_EQ(dev_state.screen, SCR_CLOCK_EDIT);
}

TEST_F(ClockEditor, SixNextPressesReturnToTheHourField) {
    for (std::uint8_t expected : {1, 2, 3, 4, 5, 0}) {
        press(KEY_NEXT);
        EXPECT_EQ(dev_state.sub, expected);
    }
}

}  // namespace
