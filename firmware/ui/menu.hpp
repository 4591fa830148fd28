// Menu state machine: the input handler in force and the four handlers.
#pragma once
#include "core/device_state.hpp"

using InputHandler = void (*)(DeviceState& state);
extern InputHandler input_handler;

void ui_main_nav(DeviceState& state);
void ui_config_menu(DeviceState& state);
void ui_clock_edit(DeviceState& state);
void ui_confirm_delete(DeviceState& state);
