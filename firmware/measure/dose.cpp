#include "measure/dose.hpp"

#include "board/beeper.hpp"
#include "core/device_state.hpp"
#include "core/tick.hpp"
#include "measure/rate.hpp"
#include "time/rtc.hpp"
#include "time/settings.hpp"

std::uint32_t alarm_start_tick;

namespace {
constexpr std::uint32_t ALARM_SOUND_TICKS = 3000;  // 30 s
// The rate must fall this far below the threshold before the alarm can sound again.
constexpr std::int32_t ALARM_REARM_MARGIN = 2;
}  // namespace

void dose_job() {
    std::int32_t r = meas_read(MEAS_RATE);
    dev_state.dose_acc += static_cast<std::uint64_t>(static_cast<std::int64_t>(r));
}

void max_alarm_job() {
    std::int32_t r = meas_read(MEAS_RATE);
    if (r > dev_state.max_rate) {
        dev_state.max_rate = r;
        dev_state.max_time = rtc_read();
        max_record_save(dev_state);
    }

    if (dev_state.alarm_threshold == 0) {
        // Disabled from the menu while sounding: nothing else would ever switch the tone
        // off, so silence it here and start armed once a threshold is chosen again.
        if (dev_state.alarm_state == ALARM_SOUNDING) {
            beeper_set(0);
            dev_state.alarm_state = ALARM_ARMED;
        }
        return;
    }

    switch (dev_state.alarm_state) {
        case ALARM_ARMED:
            if (r > dev_state.alarm_threshold) {
                dev_state.alarm_state = ALARM_SOUNDING;
                beeper_set(1);
                alarm_start_tick = tick_count;
            }
            break;
        case ALARM_SOUNDING:
            if (tick_count - alarm_start_tick >= ALARM_SOUND_TICKS) {
                beeper_set(0);
                dev_state.alarm_state = ALARM_WAIT_DROP;
            }
            break;
        case ALARM_WAIT_DROP:
            if (r < dev_state.alarm_threshold - ALARM_REARM_MARGIN)
                dev_state.alarm_state = ALARM_ARMED;
            break;
        default:
            break;
    }
}
