#include "time/settings.hpp"

#include "time/rtc.hpp"

namespace {

constexpr std::uint8_t INTEGRATION_LAST = INTEG_LONG;
constexpr std::uint8_t UNIT_LAST = UNIT_SI;
constexpr std::uint8_t DEFAULT_INTEGRATION = SETTINGS_DEFAULT_WORD & 0xFFu;
constexpr std::uint8_t DEFAULT_UNIT = SETTINGS_DEFAULT_WORD >> 8;

constexpr std::uint16_t settings_word(std::uint8_t integration, std::uint8_t unit) {
    return static_cast<std::uint16_t>(integration | unit << 8);
}

std::uint32_t read_pair(std::uint8_t low, std::uint8_t high) {
    return std::uint32_t(bkp_read(low)) | std::uint32_t(bkp_read(high)) << 16;
}

void write_pair(std::uint8_t low, std::uint8_t high, std::uint32_t value) {
    bkp_write(low, static_cast<std::uint16_t>(value));
    bkp_write(high, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

bool settings_is_configured() {
    return bkp_read(BKP_MAGIC) == SETTINGS_MAGIC;
}

void settings_load(DeviceState& state) {
    if (!settings_is_configured()) {
        // The mark goes last: a domain that loses power half-way stays unconfigured.
        bkp_write(BKP_SETTINGS, SETTINGS_DEFAULT_WORD);
        write_pair(BKP_MAX_TIME_LOW, BKP_MAX_TIME_HIGH, 0);
        write_pair(BKP_MAX_RATE_LOW, BKP_MAX_RATE_HIGH, 0);
        bkp_write(BKP_MAGIC, SETTINGS_MAGIC);
    }

    std::uint16_t word = bkp_read(BKP_SETTINGS);
    std::uint8_t integration = static_cast<std::uint8_t>(word);
    std::uint8_t unit = static_cast<std::uint8_t>(word >> 8);
    // Only corrupted registers hold other values; they would index past the name tables and
    // set the pulse timer up in no defined mode.
    bool repaired = false;
    if (integration > INTEGRATION_LAST) {
        integration = DEFAULT_INTEGRATION;
        repaired = true;
    }
    if (unit > UNIT_LAST) {
        unit = DEFAULT_UNIT;
        repaired = true;
    }
    if (repaired) bkp_write(BKP_SETTINGS, settings_word(integration, unit));
    state.integration = integration;
    state.unit = unit;

    state.max_rate = static_cast<std::int32_t>(read_pair(BKP_MAX_RATE_LOW, BKP_MAX_RATE_HIGH));
    state.max_time = read_pair(BKP_MAX_TIME_LOW, BKP_MAX_TIME_HIGH);
}

void settings_save(const DeviceState& state) {
    bkp_write(BKP_SETTINGS, settings_word(state.integration, state.unit));
}

void max_record_save(const DeviceState& state) {
    write_pair(BKP_MAX_RATE_LOW, BKP_MAX_RATE_HIGH, static_cast<std::uint32_t>(state.max_rate));
    write_pair(BKP_MAX_TIME_LOW, BKP_MAX_TIME_HIGH, state.max_time);
}
