// A Value Change Dump (IEEE 1364) of the board's pins, for GTKWave and PulseView.
//
// Signals, one scope "vemlik", time in ns (one core cycle is 125 ns), all 1-bit wires:
//   PA0_tube, PA2_led, PA6_4kHz, PA7_piezo        the pin levels
//   PB5_ok, PB6_next, PB7_cancel                  (low while a key is held)
//   PB9_lcd_rs, PB10_lcd_rw, PB11_lcd_e,
//   PB12_lcd_d4 .. PB15_lcd_d7                    the display bus
//   PA5_eoc                                       high for 10 us from the end of each
//                                                 conversion of PA5
//   PA5_adc [11] .. PA5_adc [0]                   the value of the last conversion, from
//                                                 the end of that conversion on; x until
//                                                 the first one
// The converted value is a vector split into bits, not one `$var wire 12`: GTKWave joins the
// bits into PA5_adc[11:0] again (its autocoalesce), and PulseView's VCD reader (libsigrok
// 0.5) takes single bits only: at the first vector change it stops reading the file.
// Pin levels come from the ports' listeners, stamped with the board's time. PA6 and PA7,
// while they carry TIM3 as their alternate function, are written as the timer puts its
// waveform out: the ports do not report those edges, so they are read from TIM3 at the
// counts where they may change.
#pragma once
#include <cstdint>
#include <memory>
#include <ostream>

#include "sim/core/timeline.hpp"

namespace sim {

class Board;

class VcdWriter {
  public:
    static constexpr std::uint64_t NS_PER_CYCLE = 1'000'000'000 / CORE_HZ;

    // Writes the header and every signal's present value at the board's present time. The
    // board must outlive the writer (or the writer be finished first).
    VcdWriter(Board& board, std::ostream& out);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Writes everything up to the board's present time (edges computed since the last
    // change included), then flushes the stream.
    void flush();
    // A last flush, with a time stamp of the present time so that viewers show the whole
    // run; nothing is written after it.
    void finish();

    std::uint64_t changes() const;  // value changes written after the initial values

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sim
