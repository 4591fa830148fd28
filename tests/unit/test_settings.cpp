// The device state and its store in the backup data registers.
#include "core/device_state.hpp"

#include <cstdint>
#include <vector>

#include "fixture.hpp"
#include "time/rtc.hpp"
#include "time/settings.hpp"

namespace {

class Settings : public BoardTest {
  protected:
    Settings() { rtc_enable_access(); }
    void configured(std::uint16_t word) {
        board.backup.set_bkp(9, word);
        board.backup.set_bkp(10, SETTINGS_MAGIC);
    }
    void expect_writes(std::vector<std::pair<const char*, std::uint32_t>> expected) {
        const auto& w = board.backup.writes();
        ASSERT_EQ(w.size(), expected.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ(w[i].reg, expected[i].first) << "write " << i;
            EXPECT_EQ(w[i].value, expected[i].second) << "write " << i;
        }
    }
    DeviceState state{};
};

}  // namespace

TEST(DeviceStateAtReset, RateScreenNoMeasurementsYet) {
    EXPECT_EQ(dev_state.screen, 0u);
    EXPECT_EQ(dev_state.integration, 0u);
    EXPECT_EQ(dev_state.unit, 0u);
    EXPECT_EQ(dev_state.dose_acc, 0u);
    EXPECT_EQ(dev_state.max_rate, 0);
    EXPECT_EQ(dev_state.max_time, 0u);
    EXPECT_EQ(dev_state.battery, -1);
    EXPECT_EQ(dev_state.sub, 0u);
    EXPECT_EQ(dev_state.alarm_threshold, 0);
    EXPECT_EQ(dev_state.alarm_state, 0u);
}

TEST_F(Settings, FreshDomainGetsTheDefaultsWithTheMarkLast) {
    // Left-overs of a domain that never got its mark are overwritten.
    board.backup.set_bkp(1, 0x5555);
    board.backup.set_bkp(4, 0x4444);
    board.backup.set_bkp(9, 0x0003);
    board.backup.set_bkp(10, SETTINGS_MAGIC - 1);
    EXPECT_FALSE(settings_is_configured());
    board.backup.record_writes(true);
    settings_load(state);
    expect_writes({{"BKP_DR9", 0x0102},
                   {"BKP_DR3", 0},
                   {"BKP_DR4", 0},
                   {"BKP_DR1", 0},
                   {"BKP_DR2", 0},
                   {"BKP_DR10", 6522}});
    EXPECT_EQ(state.integration, 2u);
    EXPECT_EQ(state.unit, UNIT_SI);
    EXPECT_EQ(state.max_rate, 0);
    EXPECT_EQ(state.max_time, 0u);
    EXPECT_TRUE(settings_is_configured());
}

TEST_F(Settings, ConfiguredDomainLoadsWithoutWriting) {
    configured(0x0003);
    board.backup.set_bkp(1, 0xE240);
    board.backup.set_bkp(2, 0x0001);
    board.backup.set_bkp(3, 0x66E2);
    board.backup.set_bkp(4, 0x48DA);
    board.backup.record_writes(true);
    EXPECT_TRUE(settings_is_configured());
    settings_load(state);
    expect_writes({});
    EXPECT_EQ(state.integration, 3u);
    EXPECT_EQ(state.unit, UNIT_STD);
    EXPECT_EQ(state.max_rate, 123'456);
    EXPECT_EQ(state.max_time, 1'222'272'738u);
}

TEST_F(Settings, MaximumIsStoredInHalvesAndReadsBackWhole) {
    configured(0x0102);
    state.max_rate = 123'456;        // 0x0001E240
    state.max_time = 1'222'272'738;  // 0x48DA66E2
    board.backup.record_writes(true);
    max_record_save(state);
    expect_writes(
        {{"BKP_DR1", 0xE240}, {"BKP_DR2", 0x0001}, {"BKP_DR3", 0x66E2}, {"BKP_DR4", 0x48DA}});
    DeviceState loaded{};
    settings_load(loaded);
    EXPECT_EQ(loaded.max_rate, 123'456);
    EXPECT_EQ(loaded.max_time, 1'222'272'738u);
}

TEST_F(Settings, SaveWritesOnlyTheSettingsWord) {
    configured(0x0102);
    state.integration = 1;
    state.unit = UNIT_STD;
    state.max_rate = 77;
    board.backup.record_writes(true);
    settings_save(state);
    expect_writes({{"BKP_DR9", 0x0001}});
    state.integration = 3;
    state.unit = UNIT_SI;
    board.backup.clear_writes();
    settings_save(state);
    expect_writes({{"BKP_DR9", 0x0103}});
}

TEST_F(Settings, CorruptedFieldsFallBackToTheirDefaultsAndAreStored) {
    struct Case {
        std::uint16_t stored;
        std::uint8_t integration, unit;
        std::uint16_t repaired;
    };
    const Case cases[] = {
        {0x0004, 2, 0, 0x0002},  // integration above 3
        {0x01FF, 2, 1, 0x0102},
        {0x0203, 3, 1, 0x0103},  // unit above 1
        {0xFFFF, 2, 1, 0x0102},  // both
    };
    for (const Case& c : cases) {
        configured(c.stored);
        board.backup.clear_writes();
        board.backup.record_writes(true);
        DeviceState s{};
        settings_load(s);
        EXPECT_EQ(s.integration, c.integration) << std::hex << c.stored;
        EXPECT_EQ(s.unit, c.unit) << std::hex << c.stored;
        expect_writes({{"BKP_DR9", c.repaired}});
    }
    // The limits themselves are valid and stay as they are.
    configured(0x0103);
    board.backup.clear_writes();
    DeviceState s{};
    settings_load(s);
    EXPECT_EQ(s.integration, 3u);
    EXPECT_EQ(s.unit, UNIT_SI);
    expect_writes({});
}
