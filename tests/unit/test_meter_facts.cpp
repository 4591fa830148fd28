// The tools' copy of the meter's facts against the firmware's own headers, and the model
// side's pin map against the firmware's: a change on one side fails here, not in a soak.
#include <gtest/gtest.h>

#include "board/pins.hpp"
#include "measure/dose.hpp"
#include "sim/board/pins.hpp"
#include "time/settings.hpp"
#include "tools/meter.hpp"
#include "ui/screens.hpp"

namespace m = tools::meter;

TEST(MeterFacts, ScreensAndAlarmStates) {
    const std::pair<unsigned, unsigned> screens[] = {
        {m::SCREEN_RATE, SCR_RATE},           {m::SCREEN_MAX, SCR_MAX},
        {m::SCREEN_DOSE, SCR_DOSE},           {m::SCREEN_CLOCK, SCR_CLOCK},
        {m::SCREEN_CONFIG, SCR_CONFIG},       {m::SCREEN_ALARM, SCR_ALARM},
        {m::SCREEN_UNIT, SCR_UNIT},           {m::SCREEN_INTEGRATION, SCR_INTEGRATION},
        {m::SCREEN_SET_CLOCK, SCR_SET_CLOCK}, {m::SCREEN_CLOCK_EDIT, SCR_CLOCK_EDIT},
        {m::SCREEN_DEL_DOSE, SCR_DEL_DOSE},   {m::SCREEN_DEL_MAX, SCR_DEL_MAX},
    };
    for (const auto& [tools_id, firmware_id] : screens) EXPECT_EQ(tools_id, firmware_id);
    EXPECT_EQ(m::SCREEN_COUNT, SCREEN_COUNT);
    EXPECT_EQ(std::size(screens), SCREEN_COUNT);
    EXPECT_EQ(m::ALARM_ARMED, ALARM_ARMED);
    EXPECT_EQ(m::ALARM_SOUNDING, ALARM_SOUNDING);
    EXPECT_EQ(m::ALARM_WAIT_DROP, ALARM_WAIT_DROP);
}

TEST(MeterFacts, BackupDomainLayoutAndDefaults) {
    EXPECT_EQ(m::BKP_MAX_RATE_LOW, BKP_MAX_RATE_LOW);
    EXPECT_EQ(m::BKP_MAX_RATE_HIGH, BKP_MAX_RATE_HIGH);
    EXPECT_EQ(m::BKP_MAX_TIME_LOW, BKP_MAX_TIME_LOW);
    EXPECT_EQ(m::BKP_MAX_TIME_HIGH, BKP_MAX_TIME_HIGH);
    EXPECT_EQ(m::BKP_SETTINGS, BKP_SETTINGS);
    EXPECT_EQ(m::BKP_MAGIC, BKP_MAGIC);
    EXPECT_LE(BKP_MAGIC, m::BKP_COUNT);
    EXPECT_EQ(m::SETTINGS_MAGIC, SETTINGS_MAGIC);
    EXPECT_EQ(m::SETTINGS_DEFAULT_WORD, SETTINGS_DEFAULT_WORD);
    EXPECT_EQ(m::RTC_DEFAULT_TIME, RTC_DEFAULT_TIME);
}

// Both sides name a pin by its port and number.
TEST(MeterFacts, PinMapsAgree) {
    struct Row {
        const char* signal;
        char firmware_port;
        std::uint32_t firmware_pin;
        sim::Pin model;
    };
    auto row = [](const char* signal, auto pin, sim::Pin model) {
        return Row{signal, pin.port.name, pin.number, model};
    };
    const Row rows[] = {
        row("tube", PIN_TUBE, sim::pins::TUBE),
        row("LED", PIN_LED, sim::pins::LED),
        row("battery", PIN_BATTERY, sim::pins::BATTERY),
        row("4 kHz", PIN_SQUARE_WAVE, sim::pins::TONE_4KHZ),
        row("piezo", PIN_PIEZO, sim::pins::PIEZO),
        row("OK", PIN_KEY_OK, sim::pins::KEY_OK),
        row("NEXT", PIN_KEY_NEXT, sim::pins::KEY_NEXT),
        row("cancel", PIN_KEY_CANCEL, sim::pins::KEY_CANCEL),
        row("RS", PIN_LCD_RS, sim::pins::LCD_RS),
        row("R/W", PIN_LCD_RW, sim::pins::LCD_RW),
        row("E", PIN_LCD_E, sim::pins::LCD_E),
        row("D4", PIN_LCD_D4, sim::pins::LCD_D4),
        row("D7", PIN_LCD_D7, sim::Pin{sim::pins::LCD_D4.port, sim::pins::LCD_D4.pin + 3}),
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.firmware_pin, r.model.pin) << r.signal;
        EXPECT_EQ(r.firmware_port, r.model.port) << r.signal;
    }
    EXPECT_EQ(BATTERY_ADC_CHANNEL, sim::BATTERY_ADC_CHANNEL);
}
