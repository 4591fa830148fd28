#include "fixture.hpp"

#include "core/main_loop.hpp"
#include "measure/pulse.hpp"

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
