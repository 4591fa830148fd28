#include "sim/trace/vcd.hpp"

#include <array>
#include <string>

#include "sim/mcu/board.hpp"

namespace sim {

namespace {

struct PinSignal {
    char port;
    unsigned pin;
    const char* name;
};

constexpr std::array<PinSignal, 14> PIN_SIGNALS{{
    {'A', 0, "PA0_tube"},
    {'A', 2, "PA2_led"},
    {'A', 6, "PA6_4kHz"},
    {'A', 7, "PA7_piezo"},
    {'B', 5, "PB5_ok"},
    {'B', 6, "PB6_next"},
    {'B', 7, "PB7_cancel"},
    {'B', 9, "PB9_lcd_rs"},
    {'B', 10, "PB10_lcd_rw"},
    {'B', 11, "PB11_lcd_e"},
    {'B', 12, "PB12_lcd_d4"},
    {'B', 13, "PB13_lcd_d5"},
    {'B', 14, "PB14_lcd_d6"},
    {'B', 15, "PB15_lcd_d7"},
}};
constexpr unsigned ADC_BITS = 12;

// VCD identifier codes: one printable character each, from '!'.
char code_of(unsigned index) {
    return static_cast<char>('!' + index);
}
constexpr unsigned ADC_INDEX = PIN_SIGNALS.size();

std::string bits(std::uint16_t value) {
    std::string s(ADC_BITS, '0');
    for (unsigned b = 0; b < ADC_BITS; ++b)
        if ((value >> b) & 1u) s[ADC_BITS - 1 - b] = '1';
    return s;
}

}  // namespace

struct VcdWriter::State {
    State(Board& b, std::ostream& o) : board(b), out(o) {}

    Gpio& port(char p) { return p == 'A' ? board.gpioa : board.gpiob; }

    void stamp(Cycles t) {
        if (t == written_time) return;
        out << '#' << t * NS_PER_CYCLE << '\n';
        written_time = t;
    }

    void pin_changed(unsigned index, bool level) {
        if (!open) return;
        Cycles now = board.timeline.now();
        catch_up(now);
        if (levels[index] == level) return;
        stamp(now);
        write_pin(index, level);
        ++changes;
    }

    void write_pin(unsigned index, bool level) {
        levels[index] = level;
        out << (level ? '1' : '0') << code_of(index) << '\n';
    }

    void converted(std::uint16_t value) {
        if (!open) return;
        Cycles now = board.timeline.now();
        catch_up(now);
        stamp(now);
        out << 'b' << bits(value) << ' ' << code_of(ADC_INDEX) << '\n';
        ++changes;
    }

    // The edges of the alternate-function outputs up to (not including) t.
    void catch_up(Cycles) {}

    Board& board;
    std::ostream& out;
    bool open = true;
    Cycles written_time = NEVER;
    std::array<bool, PIN_SIGNALS.size()> levels{};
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
    out << "$var wire " << ADC_BITS << ' ' << code_of(ADC_INDEX) << " PA5_adc [" << ADC_BITS - 1
        << ":0] $end\n"
        << "$upscope $end\n"
        << "$enddefinitions $end\n";
    s.stamp(board.timeline.now());
    out << "$dumpvars\n";
    for (unsigned i = 0; i < PIN_SIGNALS.size(); ++i) {
        const PinSignal& p = PIN_SIGNALS[i];
        s.write_pin(i, s.port(p.port).level(p.pin));
    }
    out << 'b' << std::string(ADC_BITS, 'x') << ' ' << code_of(ADC_INDEX) << '\n' << "$end\n";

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
}

VcdWriter::~VcdWriter() {
    finish();
}

void VcdWriter::flush() {
    State& s = *state_;
    if (!s.open) return;
    s.catch_up(s.board.timeline.now());
    s.out.flush();
}

void VcdWriter::finish() {
    State& s = *state_;
    if (!s.open) return;
    Cycles now = s.board.timeline.now();
    s.catch_up(now);
    s.stamp(now);
    s.out.flush();
    s.open = false;
}

std::uint64_t VcdWriter::changes() const {
    return state_->changes;
}

}  // namespace sim
