#include "ui/keys.hpp"

#include "board/pins.hpp"
#include "hw/cpu.hpp"
#include "hw/registers.hpp"

volatile std::uint8_t key_mailbox;

namespace {
// OK, NEXT and cancel are adjacent pins, read as one field in the order of their codes.
constexpr auto KEY_PINS = PINS_KEYS;
static_assert(PIN_KEY_OK.mask >> KEY_PINS.shift == KEY_OK &&
                  PIN_KEY_NEXT.mask >> KEY_PINS.shift == KEY_NEXT &&
                  PIN_KEY_CANCEL.mask >> KEY_PINS.shift == KEY_CANCEL &&
                  KEY_PINS.values == (KEY_OK | KEY_NEXT | KEY_CANCEL),
              "a key's pin gives its event code");
constexpr std::uint8_t SCAN_EVERY_TICKS = 6;
constexpr std::uint8_t REPEAT_DELAY_SCANS = 15;

// Touched by keys_tick only.
std::uint8_t key_scan_divider;
std::uint8_t key_last;
std::uint8_t key_repeat_countdown;
std::uint8_t key_pending;
}  // namespace

void keys_init() {
    RCC_APB2ENR.set(KEY_PINS.port.clock_enable);
    KEY_PINS.configure(GPIO_INPUT_PULL);
    KEY_PINS.pull_up();
}

void keys_tick() {
    key_scan_divider = static_cast<std::uint8_t>(key_scan_divider + 1);
    if (key_scan_divider == SCAN_EVERY_TICKS) {
        key_scan_divider = 0;
        // A key pulls its pin to ground.
        std::uint8_t keys = KEY_PINS.read_low();
        if (keys == 0) {
            key_last = 0;
        } else if (keys == key_last) {
            if (key_repeat_countdown != 0)
                key_repeat_countdown = static_cast<std::uint8_t>(key_repeat_countdown - 1);
            else
                key_pending = static_cast<std::uint8_t>(key_last | KEY_REPEAT);
        } else {
            key_last = keys;
            key_pending = keys;
            key_repeat_countdown = REPEAT_DELAY_SCANS;
        }
    }
    if (key_pending != 0) {
        // One attempt per tick: if an interrupt broke the reservation, the event waits in
        // key_pending for the next tick rather than looping here.
        (void)cpu::ldrexb(&key_mailbox);
        if (cpu::strexb(key_pending, &key_mailbox) == 0) key_pending = 0;
    }
}

std::uint8_t keys_take_event() {
    std::uint8_t v;
    // A post between the load and the store breaks the reservation: read again, so the
    // event just posted is taken instead of being wiped.
    do {
        v = cpu::ldrexb(&key_mailbox);
    } while (cpu::strexb(0, &key_mailbox) != 0);
    return v;
}
