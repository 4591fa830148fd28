// Placeholder until the rate, dose, maximum and alarm land; delete this file with them.
#include "measure/dose.hpp"
#include "measure/rate.hpp"

std::uint32_t alarm_start_tick;
std::int32_t meas_read(std::uint32_t) { return 0; }
void dose_job() {}
void max_alarm_job() {}
