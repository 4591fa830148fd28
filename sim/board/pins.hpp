// The board's wiring on the model side: which port pin each part and each peripheral's
// signal is on. The parts, the board and the trace take their pins from here.
#pragma once

namespace sim {

struct Pin {
    char port;  // 'A' or 'B'
    unsigned pin;
};

namespace pins {
inline constexpr Pin TUBE{'A', 0};       // TIM2_CH1_ETR: the front-end's pulses, active low
inline constexpr Pin LED{'A', 2};        // lit while low
inline constexpr Pin BATTERY{'A', 5};    // ADC12_IN5: the battery divider
inline constexpr Pin TONE_4KHZ{'A', 6};  // TIM3_CH1
inline constexpr Pin PIEZO{'A', 7};      // TIM3_CH2, or a GPIO output for the click
inline constexpr Pin KEY_OK{'B', 5};     // the keys pull low while held
inline constexpr Pin KEY_NEXT{'B', 6};
inline constexpr Pin KEY_CANCEL{'B', 7};
inline constexpr Pin LCD_RS{'B', 9};
inline constexpr Pin LCD_RW{'B', 10};
inline constexpr Pin LCD_E{'B', 11};
inline constexpr Pin LCD_D4{'B', 12};  // D4..D7 on PB12..PB15
}  // namespace pins

// The channels of the peripherals the board uses.
inline constexpr unsigned BATTERY_ADC_CHANNEL = 5;
inline constexpr unsigned TONE_4KHZ_CHANNEL = 1;  // TIM3
inline constexpr unsigned PIEZO_CHANNEL = 2;      // TIM3

}  // namespace sim
