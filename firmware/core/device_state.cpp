#include "core/device_state.hpp"

DeviceState dev_state = {.screen = 0,
                         .integration = 0,
                         .unit = 0,
                         .dose_acc = 0,
                         .max_rate = 0,
                         .max_time = 0,
                         .battery = -1,
                         .sub = 0,
                         .alarm_threshold = 0,
                         .alarm_state = 0};
