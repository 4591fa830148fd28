// Placeholder until keys, menu and screens land; delete this file with them.
#include "ui/keys.hpp"
#include "ui/menu.hpp"
#include "ui/screens.hpp"

void keys_init() {}
void keys_tick() {}
std::uint8_t keys_take_event() { return 0; }
void ui_main_nav(DeviceState&) {}
InputHandler input_handler = ui_main_nav;
static void draw_nothing(DeviceState&) {}
const ScreenRenderer screen_renderers[SCREEN_COUNT] = {
    draw_nothing, draw_nothing, draw_nothing, draw_nothing, draw_nothing, draw_nothing,
    draw_nothing, draw_nothing, draw_nothing, draw_nothing, draw_nothing, draw_nothing};
