#include "fixture.hpp"

#include "measure/pulse.hpp"
#include "startup/main_loop.hpp"

BoardTest::BoardTest() {
    core.set_handler(sim::EXC_SYSTICK, systick_isr);
    core.set_handler(sim::EXC_IRQ0 + 28, tim2_isr);
}

BoardTest::~BoardTest() {
    expect_no_faults();
}

void BoardTest::expect_no_faults() {
    for (const std::string& f : board.faults()) ADD_FAILURE() << "board reported: " << f;
    board.clear_faults();
}
