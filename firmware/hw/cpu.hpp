// The CPU intrinsics the firmware uses: nop, wfi, ldrexb/strexb and the counted busy loop.
// cpu_access.hpp is the side being built: hw/target/ for the image, sim/hw/ for the host.
#pragma once
#include "cpu_access.hpp"
