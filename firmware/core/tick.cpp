#include "core/tick.hpp"

volatile std::uint32_t tick_count;
