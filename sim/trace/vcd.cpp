#include "sim/trace/vcd.hpp"

#include <algorithm>
#include <array>

#include "sim/board/board.hpp"

namespace sim {

namespace {

struct PinSignal {
    char port;
    unsigned pin;
    const char* name;
};

constexpr std::array<PinSignal, 14> PIN_SIGNALS{{
    {pins::TUBE.port, pins::TUBE.pin, "PA0_tube"},
    {pins::LED.port, pins::LED.pin, "PA2_led"},
    {pins::TONE_4KHZ.port, pins::TONE_4KHZ.pin, "PA6_4kHz"},
    {pins::PIEZO.port, pins::PIEZO.pin, "PA7_piezo"},
    {pins::KEY_OK.port, pins::KEY_OK.pin, "PB5_ok"},
    {pins::KEY_NEXT.port, pins::KEY_NEXT.pin, "PB6_next"},
    {pins::KEY_CANCEL.port, pins::KEY_CANCEL.pin, "PB7_cancel"},
    {pins::LCD_RS.port, pins::LCD_RS.pin, "PB9_lcd_rs"},
    {pins::LCD_RW.port, pins::LCD_RW.pin, "PB10_lcd_rw"},
    {pins::LCD_E.port, pins::LCD_E.pin, "PB11_lcd_e"},
    {pins::LCD_D4.port, pins::LCD_D4.pin, "PB12_lcd_d4"},
    {pins::LCD_D4.port, pins::LCD_D4.pin + 1, "PB13_lcd_d5"},
    {pins::LCD_D4.port, pins::LCD_D4.pin + 2, "PB14_lcd_d6"},
    {pins::LCD_D4.port, pins::LCD_D4.pin + 3, "PB15_lcd_d7"},
}};
constexpr unsigned ADC_BITS = 12;
// After the pins: the end-of-conversion strobe, then the converted value's bits, MSB first.
constexpr unsigned EOC_INDEX = PIN_SIGNALS.size();
constexpr unsigned ADC_INDEX = EOC_INDEX + 1;
constexpr unsigned SIGNALS = ADC_INDEX + ADC_BITS;
constexpr Cycles EOC_STROBE = us(10);

// The pins that TIM3 drives as their alternate function (channel 1 on PA6, 2 on PA7).
struct AfPin {
    unsigned pin, channel, index;  // index into PIN_SIGNALS
};
constexpr AfPin AF_PINS[] = {{pins::TONE_4KHZ.pin, TONE_4KHZ_CHANNEL, 2},
                             {pins::PIEZO.pin, PIEZO_CHANNEL, 3}};
static_assert(pins::TONE_4KHZ.port == 'A' && pins::PIEZO.port == 'A');
constexpr Cycles LOOK_AGAIN = ms(1);
constexpr Cycles LOOK_AGAIN_SOON = us(1);

// VCD identifier codes: one printable character each, from '!'.
char code_of(unsigned index) {
    return static_cast<char>('!' + index);
}
static_assert('!' + SIGNALS - 1 <= '~');

}  // namespace

struct VcdWriter::State {
    State(Board& b, std::ostream& o) : board(b), out(o) { values.fill('x'); }

    Gpio& port(char p) { return p == 'A' ? board.gpioa : board.gpiob; }

    void stamp(Cycles t) {
        if (t == written_time) return;
        out << '#' << t * NS_PER_CYCLE << '\n';
        written_time = t;
    }

    // A signal takes a value ('0', '1' or 'x') at the present time.
    void set(unsigned index, char value) {
        if (values[index] == value) return;
        stamp(board.timeline.now());
        write(index, value);
        ++changes;
    }
    void write(unsigned index, char value) {
        values[index] = value;
        out << value << code_of(index) << '\n';
    }
    static char bit(bool level) { return level ? '1' : '0'; }

    void pin_changed(unsigned index, bool level) {
        if (!open) return;
        catch_up();
        set(index, bit(level));
        schedule_next();
    }

    void converted(std::uint16_t value) {
        if (!open) return;
        catch_up();
        for (unsigned b = 0; b < ADC_BITS; ++b)
            set(ADC_INDEX + b, bit((value >> (ADC_BITS - 1 - b)) & 1u));
        set(EOC_INDEX, '1');
        board.timeline.schedule(eoc_event, board.timeline.now() + EOC_STROBE);
        schedule_next();
    }

    // TIM3's outputs on PA6 and PA7 change without the port reporting it: their levels are
    // read at every change of another signal and at the moments the counter reaches a
    // value where an output may change (0, and a channel's compare value).
    void catch_up() {
        for (const AfPin& af : AF_PINS) set(af.index, bit(board.gpioa.level(af.pin)));
    }
    // The next time the counter takes the value v, NEVER if it never does as it counts now.
    Cycles counter_reaches(std::uint32_t v) const {
        const Tim3& tim = board.tim3;
        const std::uint64_t cnt = tim.counter(), arr = tim.auto_reload();
        std::uint64_t ticks;
        if (cnt <= arr) {
            if (v > arr) return NEVER;
            ticks = v > cnt ? v - cnt : arr + 1 - cnt + v;
        } else {  // above the period after a change of ARR: runs on to 0xFFFF and wraps
            if (v > cnt)
                ticks = v - cnt;
            else if (v <= arr)
                ticks = 0x10000 - cnt + v;
            else
                return NEVER;
        }
        const Cycles per = Cycles(tim.prescaler()) + 1;
        return board.timeline.now() + (per - tim.phase()) + (ticks - 1) * per;
    }

    void schedule_next() {
        const Tim3& tim = board.tim3;
        Cycles next = NEVER;
        if (tim.running() && tim.auto_reload() != 0) {
            for (const AfPin& af : AF_PINS) {
                if (board.gpioa.mode(af.pin) != PinMode::AltOutput) continue;
                next =
                    std::min({next, counter_reaches(0), counter_reaches(tim.compare(af.channel))});
            }
        }
        // A timer that starts, or an output handed over to it, without a level change tells
        // no one: look again soon while a pin waits for a stopped timer, now and then
        // otherwise. (Between two looks, a change of the timer's settings that takes effect
        // at once, rather than at the update, is traced from the next look.)
        if (next == NEVER) {
            bool waiting = false;
            for (const AfPin& af : AF_PINS)
                if (board.gpioa.mode(af.pin) == PinMode::AltOutput) waiting = true;
            next = board.timeline.now() + (waiting ? LOOK_AGAIN_SOON : LOOK_AGAIN);
        }
        board.timeline.schedule(event, next);
    }

    void on_event() {
        if (!open) return;
        catch_up();
        schedule_next();
    }

    Board& board;
    std::ostream& out;
    bool open = true;
    Timeline::EventId event = 0, eoc_event = 0;
    Cycles written_time = NEVER;
    std::array<char, SIGNALS> values;
    std::uint64_t changes = 0;
};

VcdWriter::VcdWriter(Board& board, std::ostream& out)
    : state_(std::make_shared<State>(board, out)) {
    State& s = *state_;
    out << "$version vemlik-sim pin trace $end\n"
        << "$timescale 1ns $end\n"
        << "$scope module vemlik $end\n";
    for (unsigned i = 0; i < PIN_SIGNALS.size(); ++i)
        out << "$var wire 1 " << code_of(i) << ' ' << PIN_SIGNALS[i].name << " $end\n";
    out << "$var wire 1 " << code_of(EOC_INDEX) << " PA5_eoc $end\n";
    for (unsigned b = 0; b < ADC_BITS; ++b)
        out << "$var wire 1 " << code_of(ADC_INDEX + b) << " PA5_adc [" << ADC_BITS - 1 - b
            << "] $end\n";
    out << "$upscope $end\n"
        << "$enddefinitions $end\n";
    s.stamp(board.timeline.now());
    out << "$dumpvars\n";
    for (unsigned i = 0; i < PIN_SIGNALS.size(); ++i) {
        const PinSignal& p = PIN_SIGNALS[i];
        s.write(i, State::bit(s.port(p.port).level(p.pin)));
    }
    s.write(EOC_INDEX, '0');
    for (unsigned b = 0; b < ADC_BITS; ++b) s.write(ADC_INDEX + b, 'x');
    out << "$end\n";

    std::weak_ptr<State> weak = state_;
    for (unsigned i = 0; i < PIN_SIGNALS.size(); ++i) {
        const PinSignal& p = PIN_SIGNALS[i];
        s.port(p.port).listen(p.pin, [weak, i](bool level) {
            if (auto st = weak.lock()) st->pin_changed(i, level);
        });
    }
    board.adc1.listen([weak](std::uint16_t value) {
        if (auto st = weak.lock()) st->converted(value);
    });
    s.event = board.timeline.add(
        [weak] {
            if (auto st = weak.lock()) st->on_event();
        },
        Timeline::Priority::Observer);
    s.eoc_event = board.timeline.add(
        [weak] {
            if (auto st = weak.lock(); st && st->open) st->set(EOC_INDEX, '0');
        },
        Timeline::Priority::Observer);
    s.schedule_next();
}

VcdWriter::~VcdWriter() {
    finish();
}

void VcdWriter::flush() {
    State& s = *state_;
    if (!s.open) return;
    s.catch_up();
    s.out.flush();
}

void VcdWriter::finish() {
    State& s = *state_;
    if (!s.open) return;
    s.catch_up();
    s.stamp(s.board.timeline.now());
    s.out.flush();
    s.open = false;
    s.board.timeline.cancel(s.event);
    s.board.timeline.cancel(s.eoc_event);
}

std::uint64_t VcdWriter::changes() const {
    return state_->changes;
}

}  // namespace sim
