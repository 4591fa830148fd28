// What the tools know of the meter's firmware — its screens, the alarm's states, the backup
// domain's layout and its defaults — and the bench's standard board. The tools include no
// firmware header; tests/unit/test_meter_facts.cpp holds these against the firmware's own.
#pragma once
#include <cstdint>

namespace tools::meter {

// dev_state.screen
enum Screen : unsigned {
    SCREEN_RATE = 0,
    SCREEN_MAX = 1,
    SCREEN_DOSE = 2,
    SCREEN_CLOCK = 3,
    SCREEN_CONFIG = 4,
    SCREEN_ALARM = 5,
    SCREEN_UNIT = 6,
    SCREEN_INTEGRATION = 7,
    SCREEN_SET_CLOCK = 8,
    SCREEN_CLOCK_EDIT = 9,
    SCREEN_DEL_DOSE = 10,
    SCREEN_DEL_MAX = 11,
};
inline constexpr unsigned SCREEN_COUNT = 12;

// dev_state.alarm_state
inline constexpr std::uint8_t ALARM_ARMED = 0;
inline constexpr std::uint8_t ALARM_SOUNDING = 1;
inline constexpr std::uint8_t ALARM_WAIT_DROP = 2;

// The backup data registers (BKP_DRn, n from 1) and what they hold.
inline constexpr unsigned BKP_MAX_RATE_LOW = 1;
inline constexpr unsigned BKP_MAX_RATE_HIGH = 2;
inline constexpr unsigned BKP_MAX_TIME_LOW = 3;
inline constexpr unsigned BKP_MAX_TIME_HIGH = 4;
inline constexpr unsigned BKP_SETTINGS = 9;  // integration | unit << 8
inline constexpr unsigned BKP_MAGIC = 10;
inline constexpr unsigned BKP_COUNT = 10;
inline constexpr std::uint16_t SETTINGS_MAGIC = 6522;
inline constexpr std::uint16_t SETTINGS_DEFAULT_WORD = 0x0102;
// The clock of a fresh backup domain, and a reset maximum's time.
inline constexpr std::uint32_t RTC_DEFAULT_TIME = 1222272738;

// Power-on to the main loop: the 32 kHz crystal's start, then the 1 s splash.
inline constexpr double BOOT_S = 3.0;

// The bench's standard board: the background the tube gives and a good battery's reading.
inline constexpr double BACKGROUND_CPM = 20;
inline constexpr std::uint16_t BATTERY_GOOD = 3000;

}  // namespace tools::meter
