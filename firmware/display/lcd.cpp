#include "display/lcd.hpp"

#include "board/pins.hpp"
#include "hw/cpu.hpp"
#include "hw/registers.hpp"

namespace {
constexpr auto LCD_DATA = PINS_LCD_DATA;
constexpr auto LCD_BUSY = PIN_LCD_D7;  // D7 in the first nibble of a status read

// The bus's configuration register: PB8's nibble is not ours; RS to D7 push-pull outputs at
// 10 MHz.
constexpr hw::Reg32 LCD_CR = PIN_LCD_RS.cr;
constexpr std::uint32_t CR_PB8 = GPIO_CR_FIELD << gpio_cr_shift(8);
constexpr std::uint32_t CR_BUS_OUTPUTS =
    gpio_cr_fields(PIN_LCD_RS.number, PIN_LCD_D7.number, GPIO_OUTPUT_10MHZ);
static_assert(PIN_LCD_RS.number > 8 && PIN_LCD_D7.number <= 15 &&
                  hw::same_port(PIN_LCD_RS, PIN_LCD_D7) && LCD_DATA.cr.addr == LCD_CR.addr,
              "the bus lies in one configuration register, above PB8");
static_assert(hw::same_port(PIN_LCD_RS, PIN_LCD_RW) && hw::same_port(PIN_LCD_RS, PIN_LCD_E) &&
                  hw::same_port(PIN_LCD_RS, PIN_LCD_D4),
              "the bus is on one port");

constexpr std::uint32_t POLL_TRIES = 16000;
// Fixed wait of the wake-up sequence: 20001 passes, about 10-15 ms at 8 MHz.
constexpr std::uint32_t WAKE_WAIT = 20000;
constexpr std::uint32_t WAKE_NIBBLE_8BIT = 0x3;
constexpr std::uint32_t WAKE_NIBBLE_4BIT = 0x2;
// In two-line mode the second line's display memory starts at DDRAM address 0x40.
constexpr std::uint8_t LCD_ROW2_ADDRESS = 0x40;

void put_nibble(std::uint32_t nibble) {
    LCD_DATA.clear();
    LCD_DATA.set(nibble);
}

// E stays high for the HD44780U's enable pulse width at its lower supply range (PW_EH,
// 450 ns at 2.7-4.5 V; 230 ns at 4.5-5.5 V): four core cycles at 8 MHz from the store that
// raises it to the one that lowers it.
void e_high_wait() {
    cpu::nop();
    cpu::nop();
    cpu::nop();
}

// The display latches D4-D7 on the falling edge of E.
void pulse_e() {
    PIN_LCD_E.set();
    e_high_wait();
    PIN_LCD_E.clear();
}
}  // namespace

void lcd_write(std::uint8_t value, std::uint8_t is_command) {
    PIN_LCD_E.clear();
    PIN_LCD_RW.clear();
    if (is_command)
        PIN_LCD_RS.clear();
    else
        PIN_LCD_RS.set();
    put_nibble(std::uint32_t(value) >> 4);
    pulse_e();
    cpu::nop();
    put_nibble(value & 0xFu);
    pulse_e();
}

void lcd_wait_ready() {
    std::uint32_t tries = POLL_TRIES;
    bool busy;
    do {
        PIN_LCD_E.clear();
        PIN_LCD_RS.clear();
        PIN_LCD_RW.set();
        LCD_DATA.configure(GPIO_INPUT_PULL);
        LCD_DATA.pull_up();  // a missing display reads as busy
        // Busy flag and address counter, high nibble: D7 is the flag.
        // The module's data are valid tDDR after E rises (360 ns at 2.7-4.5 V, 160 ns at
        // 4.5-5.5 V): the port is read three core cycles after the store that raises E.
        PIN_LCD_E.set();
        cpu::nop();
        cpu::nop();
        busy = LCD_BUSY.read();
        PIN_LCD_E.clear();
        // The low nibble must be clocked out too, to keep the 4-bit transfers in step.
        cpu::nop();
        cpu::nop();
        pulse_e();
    } while (busy && --tries != 0);
    LCD_DATA.configure(GPIO_OUTPUT_10MHZ);
    // A poll that ran out means no display answers; the layer above decides what that means.
    if (busy) lcd_no_answer();
}

void lcd_command(std::uint8_t cmd) {
    lcd_write(cmd, 1);
    lcd_wait_ready();
}

void lcd_putc(std::uint8_t ch) {
    lcd_write(ch, 0);
    lcd_wait_ready();
}

void lcd_spaces(std::uint8_t n) {
    for (; n != 0; --n) lcd_putc(' ');
}

void lcd_goto(std::uint8_t column, std::uint8_t row) {
    std::uint8_t address = static_cast<std::uint8_t>(column - 1);
    if (row == 2) address |= LCD_ROW2_ADDRESS;
    lcd_command(static_cast<std::uint8_t>(address | LCD_SET_DDRAM));
}

void lcd_clear() {
    lcd_command(LCD_CLEAR);
}

void lcd_init() {
    RCC_APB2ENR.set(PIN_LCD_RS.port.clock_enable);
    LCD_CR.write((LCD_CR.read() & CR_PB8) | CR_BUS_OUTPUTS);
    // RS keeps its reset latch of 0: the wake-up nibbles go to the instruction register.
    PIN_LCD_E.clear();
    PIN_LCD_RW.clear();
    LCD_DATA.clear();
    // Initialisation by instruction: three 8-bit function sets, then the switch to 4 bits.
    // The busy flag cannot be read yet, so fixed waits give the display its time.
    LCD_DATA.set(WAKE_NIBBLE_8BIT);
    pulse_e();
    cpu::spin(WAKE_WAIT);
    pulse_e();
    cpu::spin(WAKE_WAIT);
    pulse_e();
    put_nibble(WAKE_NIBBLE_4BIT);
    cpu::spin(WAKE_WAIT);
    pulse_e();
    cpu::spin(WAKE_WAIT);
    lcd_command(LCD_FUNCTION_SET_4BIT_2LINE);
    lcd_command(LCD_ENTRY_INCREMENT);
    lcd_command(LCD_DISPLAY_ON);
    lcd_command(LCD_CLEAR);
}
