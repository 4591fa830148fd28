// Placeholder until the battery monitor lands; delete this file with it.
#include "board/battery.hpp"

void adc_init() {}
void adc_start() {}
std::int32_t adc_result() { return -1; }
void battery_job() {}
