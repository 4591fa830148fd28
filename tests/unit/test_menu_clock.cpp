// The clock editor's way out: the clock set from the edited fields, or left alone when
// the counter cannot hold the date.
#include <string>
#include <utility>

#include "board/board.hpp"
#include "core/device_state.hpp"
#include "display/lcd.hpp"
#include "measure/pulse.hpp"
#include "menu_fixture.hpp"
#include "time/calendar.hpp"
#include "time/rtc.hpp"
#include "ui/keys.hpp"
#include "ui/menu.hpp"
#include "ui/screens.hpp"

namespace {

class ClockSetting : public MenuTest {
  protected:
    void SetUp() override {
        MenuTest::SetUp();
        enter(SCR_SET_CLOCK, ui_config_menu, dev_state.sub);
    }
    std::uint32_t clock() { return rtc_read(); }
};

TEST_F(ClockSetting, OkStartsTheEditorOnTheHourWithASnapshotOfTheClockAndTheCursorBlinking) {
    dev_state.sub = 17;
    press(KEY_OK);
    EXPECT_EQ(dev_state.screen, SCR_CLOCK_EDIT);
    EXPECT_EQ(dev_state.sub, 0);
    EXPECT_EQ(board.lcd.cursor(), sim::CursorMode::Blink);
    EXPECT_EQ(edit_time.hour, 16);
    EXPECT_EQ(edit_time.min, 12);
    EXPECT_EQ(edit_time.sec, 18);
    EXPECT_EQ(edit_time.day, 24);
    EXPECT_EQ(edit_time.month, 9);
    EXPECT_EQ(edit_time.year, 108);
}

TEST_F(ClockSetting, CancelSetsTheClockWithTheDayFittedToTheMonth) {
    struct Case {
        std::int32_t day, month, year;
        std::uint32_t seconds;  // the date at 00:00:00
    };
    const Case cases[] = {
        {31, 4, 108, 1209600000 - 86400},                                    // 30 April 2008
        {31, 8, 108, 1220140800},                                            // 31 August 2008 stays
        {30, 2, 108, 1204243200},                                            // 29 February 2008
        {29, 2, 108, 1204243200},         {30, 2, 109, 1235865600 - 86400},  // 28 February 2009
        {31, 2, 100, 951782400},                                             // 29 February 2000
        {31, 12, 137, 2145830400},                                           // 31 December 2037
    };
    for (const Case& c : cases) {
        enter(SCR_SET_CLOCK, ui_config_menu);
        press(KEY_OK);
        edit_time = {.sec = 0, .min = 0, .hour = 0, .day = c.day, .month = c.month, .year = c.year};
        press(KEY_CANCEL);
        SCOPED_TRACE(testing::Message() << c.day << "-" << c.month << "-" << c.year);
        std::uint32_t now = clock();
        EXPECT_GE(now, c.seconds);
        EXPECT_LE(now, c.seconds + 1);
        EXPECT_EQ(dev_state.screen, SCR_SET_CLOCK);
        EXPECT_EQ(name(input_handler), "ui_config_menu");
        EXPECT_EQ(board.lcd.cursor(), sim::CursorMode::Off);
    }
}

TEST_F(ClockSetting, TheSecondsAreSetToo) {
    press(KEY_OK);
    edit_time = {.sec = 7, .min = 14, .hour = 3, .day = 19, .month = 1, .year = 138};
    dev_state.sub = 2;
    press(KEY_CANCEL);
    std::uint32_t now = clock();
    EXPECT_GE(now, 2147483647u);  // 2038-01-19 03:14:07, the last second that converts
    EXPECT_LE(now, 2147483648u);
    EXPECT_EQ(dev_state.sub, 2);
}

TEST_F(ClockSetting, ADateTheClockCannotTakeLeavesTheClockRunningAsItWas) {
    const std::pair<const char*, CalendarTime> beyond[] = {
        {"2038-01-19 03:14:08",
         {.sec = 8, .min = 14, .hour = 3, .day = 19, .month = 1, .year = 138}},
        {"2099-12-31 23:59:59",
         {.sec = 59, .min = 59, .hour = 23, .day = 31, .month = 12, .year = 199}},
    };
    for (const auto& [what, t] : beyond) {
        rtc_write(1222272738);
        enter(SCR_SET_CLOCK, ui_config_menu);
        press(KEY_OK);
        edit_time = t;
        press(KEY_CANCEL);
        SCOPED_TRACE(what);
        std::uint32_t now = clock();
        EXPECT_GE(now, 1222272738u) << "not 2106-02-07 06:28:15";
        EXPECT_LE(now, 1222272739u);
        EXPECT_EQ(dev_state.screen, SCR_SET_CLOCK);
        EXPECT_EQ(name(input_handler), "ui_config_menu");
        EXPECT_EQ(board.lcd.cursor(), sim::CursorMode::Off);
    }
}

}  // namespace
