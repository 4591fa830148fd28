// A board with the host core running the firmware's code, and the firmware's handlers in
// place. Each test runs in a process of its own, so the firmware starts from reset.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "sim/board/board.hpp"
#include "sim/hw/host_core.hpp"

class BoardTest : public ::testing::Test {
  protected:
    BoardTest();
    ~BoardTest() override;

    // Time runs with thread mode idle; the firmware's interrupts run as they fall due.
    void idle(sim::Cycles n) { core.idle(n); }
    void idle_ticks(unsigned ticks) { core.idle(sim::Cycles(ticks) * 80'008); }
    // The faults the models reported; a test that expects none calls expect_no_faults().
    void expect_no_faults();

    sim::Board board;
    sim::HostCore core{board};
};
