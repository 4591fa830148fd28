// The screens, read off the display model: both rows' display memory as written, the
// visible window, the cursor, and the scroll of the maximum screen.
#include "ui/screens.hpp"

#include <functional>
#include <string>

#include "board/board.hpp"
#include "core/device_state.hpp"
#include "display/lcd.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"
#include "measure/pulse.hpp"
#include "time/rtc.hpp"

namespace {

constexpr char JUNK = '#';
constexpr std::uint32_t MAX_TIME = 1222272738;  // 2008-09-24 16:12:18

class Screens : public BoardTest {
  protected:
    Screens() {
        clock_init();
        lcd_init();
        pulse_input_init();
        rtc_enable_access();
        dev_state.battery = -1;
    }

    // Both rows' 40 cells filled with junk, display home: whatever a renderer leaves
    // unwritten shows as junk.
    void fill_junk() {
        for (std::uint8_t row = 1; row <= 2; ++row) {
            lcd_goto(1, row);
            for (int i = 0; i < 40; ++i) lcd_putc(JUNK);
        }
        lcd_command(LCD_HOME);
    }
    void render(std::uint8_t screen) {
        dev_state.screen = screen;
        screen_renderers[screen](dev_state);
    }
    // Row r's display memory must begin with text and be untouched after it.
    static std::string written(const std::string& text) {
        return text + std::string(40 - text.size(), JUNK);
    }

    // A rate reading: in a pulse-window mode, stamps d ticks apart in every ring slot, d
    // chosen so that 8,000,000 / d rounds to the rate; in the counting mode the last
    // window's total and the running count.
    void window_rate(std::uint32_t d) {
        meas_set_mode(INTEG_SHORT);
        dev_state.integration = INTEG_SHORT;
        for (unsigned i = 0; i < INTEG_SHORT_SLOTS; ++i) pulse_ring[i] = i * d;
        ring_pos = 0;
    }
    void counting(std::uint32_t total, std::uint16_t running) {
        meas_set_mode(INTEG_NONE);
        dev_state.integration = INTEG_NONE;
        count_result = total;
        TIM2_CNT.write(running);
    }
    static constexpr unsigned INTEG_SHORT_SLOTS = 40 + 40;
};

struct Case {
    const char* what;
    std::function<void(DeviceState&)> set;
    std::uint8_t screen;
    std::string row1, row2;  // what the renderer writes from column 1 of each row
};

// Intervals in 5 us ticks for the rates used below: 8,000,000 / d rounds to the rate.
constexpr std::uint32_t D_5 = 1'600'000, D_57 = 140'351, D_78 = 102'564, D_79 = 101'266,
                        D_129 = 62'016, D_130 = 61'538, D_249 = 32'129, D_250 = 32'000,
                        D_1234 = 6'483;

TEST_F(Screens, RateInAPulseWindowMode) {
    struct Rate {
        std::uint32_t d;  // 0: all stamps 0, no reading
        std::uint8_t unit;
        std::string row1, row2;
    };
    const Rate cases[] = {
        {0, UNIT_STD, "----       ", "uR/h Low"},      {0, UNIT_SI, "----    ", "uS/h Low"},
        {D_57, UNIT_STD, "57       ", "uR/h Low"},     {D_57, UNIT_SI, "0.57    ", "uS/h Low"},
        {D_1234, UNIT_SI, "12.34    ", "uS/h VHi"},    {D_5, UNIT_SI, "0.05    ", "uS/h Low"},
        {D_78, UNIT_STD, "78       ", "uR/h Low"},     {D_79, UNIT_STD, "79       ", "uR/h Med"},
        {D_129, UNIT_STD, "129       ", "uR/h Med"},   {D_130, UNIT_STD, "130       ", "uR/h Hi "},
        {D_249, UNIT_SI, "2.49    ", "uS/h Hi "},      {D_250, UNIT_SI, "2.50    ", "uS/h VHi"},
        {D_1234, UNIT_STD, "1234       ", "uR/h VHi"},
    };
    for (const Rate& c : cases) {
        window_rate(c.d);
        dev_state.unit = c.unit;
        fill_junk();
        render(SCR_RATE);
        SCOPED_TRACE(testing::Message() << "d " << c.d << " unit " << int(c.unit));
        EXPECT_EQ(board.lcd.memory(0), written(c.row1));
        EXPECT_EQ(board.lcd.memory(1), written(c.row2));
    }
}

TEST_F(Screens, TheBatteryMarkHasAGapBetweenSettingAndClearing) {
    window_rate(D_250);
    dev_state.unit = UNIT_STD;
    struct Step {
        std::int32_t battery;
        const char* row2;
    };
    const Step steps[] = {
        {-1, "uR/h VHi"},  // no measurement yet
        {380, "uR/h VHi"}, {379, "uR/h Bat"}, {380, "uR/h Bat"},
        {400, "uR/h Bat"}, {401, "uR/h VHi"}, {390, "uR/h VHi"},
        {0, "uR/h Bat"},   {-1, "uR/h Bat"},  {1000, "uR/h VHi"},
    };
    for (const Step& s : steps) {
        dev_state.battery = s.battery;
        render(SCR_RATE);
        EXPECT_EQ(board.lcd.row(1), s.row2) << "battery " << s.battery;
    }
    // Set, the mark stands for any rate.
    dev_state.battery = 300;
    window_rate(D_57);
    render(SCR_RATE);
    EXPECT_EQ(board.lcd.row(1), "uR/h Bat");
}

TEST_F(Screens, RateInTheCountingMode) {
    struct Count {
        std::uint32_t total;
        std::uint16_t running;
        std::uint8_t unit;
        std::string row1, row2;
    };
    const Count cases[] = {
        {17, 5, UNIT_STD, "17uRh    ", "5uRh    "},
        {17, 5, UNIT_SI, "0.17uSh ", "5uRh    "},
        {0, 0, UNIT_STD, "0uRh    ", "0uRh    "},
        {1234, 321, UNIT_SI, "12.34uSh ", "321uRh    "},
    };
    for (const Count& c : cases) {
        counting(c.total, c.running);
        dev_state.unit = c.unit;
        dev_state.battery = 100;  // not looked at in this mode
        fill_junk();
        render(SCR_RATE);
        SCOPED_TRACE(testing::Message() << c.total << "/" << c.running);
        EXPECT_EQ(board.lcd.memory(0), written(c.row1));
        EXPECT_EQ(board.lcd.memory(1), written(c.row2));
    }
    EXPECT_EQ(battery_low, 0u);
}

TEST_F(Screens, TextScreens) {
    auto unit = [](std::uint8_t u) { return [u](DeviceState& s) { s.unit = u; }; };
    auto dose = [](std::uint64_t acc, std::uint8_t u) {
        return [acc, u](DeviceState& s) {
            s.dose_acc = acc;
            s.unit = u;
        };
    };
    auto alarm = [](std::int32_t t) { return [t](DeviceState& s) { s.alarm_threshold = t; }; };
    auto integ = [](std::uint8_t m) { return [m](DeviceState& s) { s.integration = m; }; };
    auto max = [](std::int32_t rate, std::uint8_t u) {
        return [rate, u](DeviceState& s) {
            s.max_rate = rate;
            s.max_time = MAX_TIME;
            s.unit = u;
            s.sub = 0;
        };
    };
    const Case cases[] = {
        {"dose 59", dose(59, UNIT_STD), SCR_DOSE, "0.000   ", "mrem   D"},
        {"dose 3600", dose(3600, UNIT_STD), SCR_DOSE, "0.060   ", "mrem   D"},
        {"dose 3600 SI", dose(3600, UNIT_SI), SCR_DOSE, "0.00060 ", "mSv    D"},
        {"dose 0 SI", dose(0, UNIT_SI), SCR_DOSE, "0.00000 ", "mSv    D"},
        // A quotient beyond 32 bits: divided in 64 bits before the words are passed.
        {"dose 2^32+301 uR", dose(60 * ((1ull << 32) + 301), UNIT_STD), SCR_DOSE, "4294967.597   ",
         "mrem   D"},
        {"dose beyond 32 bits SI", dose(60ull * 12'345'678'000, UNIT_SI), SCR_DOSE, "123456.78000 ",
         "mSv    D"},
        {"no maximum", max(0, UNIT_STD), SCR_MAX, "********        ", "**:**:** **-**-****"},
        {"negative maximum", max(-5, UNIT_SI), SCR_MAX, "********        ", "**:**:** **-**-****"},
        {"max 57", max(57, UNIT_STD), SCR_MAX, "Max=57uR/h          ", "16:12:18 24-09-2008"},
        {"max 57 SI", max(57, UNIT_SI), SCR_MAX, "Max=0.57uS/h       ", "16:12:18 24-09-2008"},
        {"config", unit(UNIT_SI), SCR_CONFIG, "Config? ", "[C] [OK]"},
        {"alarm 200", alarm(200), SCR_ALARM, "ALARM   ", "200 uR/h  "},
        {"alarm 20 SI",
         [](DeviceState& s) {
             s.alarm_threshold = 20;
             s.unit = UNIT_SI;
         },
         SCR_ALARM, "ALARM   ", "20 uR/h  "},
        {"alarm off", alarm(0), SCR_ALARM, "ALARM   ", "Disabled"},
        {"unit STD", unit(UNIT_STD), SCR_UNIT, "UNIT    ", "STD uR/h"},
        {"unit SI", unit(UNIT_SI), SCR_UNIT, "UNIT    ", "SI uS/h "},
        {"none", integ(INTEG_NONE), SCR_INTEGRATION, "INTEGRAT", "None    "},
        {"short", integ(INTEG_SHORT), SCR_INTEGRATION, "INTEGRAT", "Short   "},
        {"medium", integ(INTEG_MEDIUM), SCR_INTEGRATION, "INTEGRAT", "Medium  "},
        {"long", integ(INTEG_LONG), SCR_INTEGRATION, "INTEGRAT", "Long    "},
        {"del dose", unit(UNIT_STD), SCR_DEL_DOSE, "DEL dose", "[C] [OK]"},
        {"del max", unit(UNIT_STD), SCR_DEL_MAX, "DEL max ", "[C] [OK]"},
    };
    for (const Case& c : cases) {
        c.set(dev_state);
        fill_junk();
        render(c.screen);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(board.lcd.memory(0), written(c.row1));
        EXPECT_EQ(board.lcd.memory(1), written(c.row2));
    }
}

TEST_F(Screens, TheClockScreensShowTheRunningClock) {
    board.backup.set_rtc_counter(MAX_TIME);
    for (std::uint8_t screen : {SCR_CLOCK, SCR_SET_CLOCK}) {
        fill_junk();
        render(screen);
        EXPECT_EQ(board.lcd.memory(0), written("16:12:18 ")) << int(screen);
        EXPECT_EQ(board.lcd.memory(1), written("24-09-08")) << int(screen);
    }
    board.backup.set_rtc_counter(951782400 + 3600 * 23 + 60 * 59 + 59);  // 2000-02-29
    render(SCR_CLOCK);
    EXPECT_EQ(board.lcd.row(0), "23:59:59");
    EXPECT_EQ(board.lcd.row(1), "29-02-00");
}

TEST_F(Screens, TheClockEditorShowsTheEditedTimeWithTheCursorOnTheField) {
    board.backup.set_rtc_counter(MAX_TIME);  // not what the editor shows
    edit_time = {.sec = 5, .min = 7, .hour = 9, .day = 29, .month = 2, .year = 199};
    const std::pair<unsigned, unsigned> pos[6] = {{1, 1}, {4, 1}, {7, 1}, {1, 2}, {4, 2}, {7, 2}};
    for (std::uint8_t field = 0; field < 6; ++field) {
        dev_state.sub = field;
        fill_junk();
        render(SCR_CLOCK_EDIT);
        EXPECT_EQ(board.lcd.memory(0), written("09:07:05 "));
        EXPECT_EQ(board.lcd.memory(1), written("29-02-99"));
        EXPECT_EQ(board.lcd.cursor_col(), pos[field].first) << "field " << int(field);
        EXPECT_EQ(board.lcd.cursor_row(), pos[field].second) << "field " << int(field);
    }
}

TEST_F(Screens, ScreensThatCanFollowTheMaximumUndoItsShift) {
    window_rate(D_57);
    dev_state.unit = UNIT_STD;
    dev_state.dose_acc = 3600;
    const std::pair<std::uint8_t, const char*> screens[] = {
        {SCR_RATE, "57      "}, {SCR_DOSE, "0.060   "}, {SCR_DEL_MAX, "DEL max "}};
    for (auto [screen, row1] : screens) {
        for (int i = 0; i < 5; ++i) lcd_command(LCD_SHIFT_LEFT);
        render(screen);
        EXPECT_EQ(board.lcd.row(0), row1) << int(screen);
    }
}

TEST_F(Screens, TheMaximumScrollsItsSecondRowInA38RenderCycle) {
    dev_state.max_rate = 57;
    dev_state.max_time = MAX_TIME;
    dev_state.unit = UNIT_STD;
    dev_state.sub = 0;
    const std::string row2 = "16:12:18 24-09-2008";
    const std::string row1 = "Max=57uR/h          ";
    unsigned shifts = 0;
    for (unsigned step = 0; step < 38; ++step) {
        render(SCR_MAX);
        if (step == 1) dev_state.max_rate = 99;  // read again only at the next cycle
        if (step % 2 == 1 && step >= 7 && step <= 27) ++shifts;
        if (step == 37) shifts = 0;
        SCOPED_TRACE(testing::Message() << "step " << step);
        EXPECT_EQ(board.lcd.row(1), row2.substr(shifts, 8));
        EXPECT_EQ(board.lcd.row(0), row1.substr(shifts, 8));
        EXPECT_EQ(dev_state.sub, step == 37 ? 0 : step + 1);
    }
    EXPECT_EQ(shifts, 0u);
    // After the eleventh shift the end of the date was in view.
    EXPECT_EQ(row2.substr(11, 8), "-09-2008");
    render(SCR_MAX);
    EXPECT_EQ(board.lcd.row(0), "Max=99uR");
    EXPECT_EQ(board.lcd.row(1), "16:12:18");
}

TEST_F(Screens, AfterTheEleventhShiftTheWindowShowsTheEndOfTheDate) {
    dev_state.max_rate = 57;
    dev_state.max_time = MAX_TIME;
    dev_state.unit = UNIT_STD;
    dev_state.sub = 0;
    for (unsigned step = 0; step <= 27; ++step) render(SCR_MAX);
    EXPECT_EQ(board.lcd.row(1), "-09-2008");
    EXPECT_EQ(board.lcd.row(0), "        ");
}

}  // namespace

namespace {

// Scrolls the maximum screen to its eleventh shift, as 28 redraws would.
class ScreensAfterTheScroll : public Screens {
  protected:
    ScreensAfterTheScroll() {
        dev_state.max_rate = 57;
        dev_state.max_time = MAX_TIME;
        dev_state.unit = UNIT_STD;
        dev_state.integration = INTEG_SHORT;  // no reading yet: "----"
        scroll();
    }
    // From an unshifted display, the maximum screen's first 28 redraws.
    void scroll() {
        dev_state.sub = 0;
        for (unsigned step = 0; step <= 27; ++step) render(SCR_MAX);
    }
    void redraw(std::uint8_t screen) {
        dev_state.screen = screen;
        scr_unshift(dev_state);
        screen_renderers[screen](dev_state);
    }
};

TEST_F(ScreensAfterTheScroll, AnyScreenDrawnNextReturnsHomeFirst) {
    ASSERT_EQ(board.lcd.display_shift(), 11u);
    const struct {
        std::uint8_t screen;
        std::uint8_t sub;
        const char* row1;
    } cases[] = {
        {SCR_RATE, 28, "----    "},      {SCR_MAX, 0, "Max=57uR"},
        {SCR_DOSE, 28, "0.000   "},      {SCR_CLOCK, 28, "16:12:18"},
        {SCR_CONFIG, 28, "Config? "},    {SCR_ALARM, 28, "ALARM   "},
        {SCR_UNIT, 28, "UNIT    "},      {SCR_INTEGRATION, 28, "INTEGRAT"},
        {SCR_SET_CLOCK, 28, "16:12:18"}, {SCR_CLOCK_EDIT, 0, "16:12:18"},
        {SCR_DEL_DOSE, 28, "DEL dose"},  {SCR_DEL_MAX, 28, "DEL max "},
    };
    board.backup.set_rtc_counter(MAX_TIME);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "screen " << int(c.screen));
        ASSERT_EQ(board.lcd.display_shift(), 11u);
        dev_state.sub = c.sub;
        cal_from_seconds(MAX_TIME, edit_time);  // the clock editor shows what it edits
        redraw(c.screen);
        EXPECT_EQ(board.lcd.display_shift(), 0u);
        EXPECT_EQ(board.lcd.row(0), c.row1);
        scroll();  // back to the eleventh shift for the next case
    }
}

TEST_F(ScreensAfterTheScroll, TheMaximumScreenKeepsItsOwnScroll) {
    // Mid-scroll the maximum screen goes on from where it is: one more step, one more shift
    // at the odd steps up to 27, none after.
    redraw(SCR_MAX);
    EXPECT_EQ(board.lcd.display_shift(), 11u);
    EXPECT_EQ(board.lcd.row(1), "-09-2008");
    EXPECT_EQ(dev_state.sub, 29u);
}

TEST_F(Screens, WithoutAShiftARedrawSendsNothingFirst) {
    // No shift pending: nothing goes to the display before the renderer runs.
    board.lcd.record_bus(true);
    for (std::uint8_t screen : {SCR_CLOCK, SCR_CONFIG, SCR_MAX}) {
        dev_state.screen = screen;
        dev_state.sub = 0;
        lcd_goto(5, 2);
        const auto writes = board.lcd.bus_writes().size();
        scr_unshift(dev_state);
        EXPECT_EQ(board.lcd.bus_writes().size(), writes) << int(screen);
        EXPECT_EQ(board.lcd.address_counter(), 0x44u) << int(screen);
    }
}

}  // namespace
