// A debugger's read of a register: the value the core would read, without the read's side
// effects (a flag cleared, a count kept, a fault reported).
#include <functional>
#include <optional>
#include <string>

#include "board/battery.hpp"
#include "board/board.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"

namespace {

struct PeekCase {
    const char* name;
    std::function<void(BoardTest&, sim::Board&)> setup;
    std::uint32_t address;
    // What the core's read changes, looked at before and after it: peeks must leave it.
    std::function<std::uint64_t(sim::Board&)> effect;
};

void PrintTo(const PeekCase& c, std::ostream* os) {
    *os << c.name;
}

class Peek : public BoardTest, public ::testing::WithParamInterface<PeekCase> {
  public:
    using BoardTest::idle;
};

TEST_P(Peek, ReadsTheValueTheCoreWouldReadAndChangesNothing) {
    const PeekCase& c = GetParam();
    c.setup(*this, board);
    expect_no_faults();  // the set-up itself is clean
    const std::size_t faults = board.faults().size();
    const std::uint64_t before = c.effect(board);

    std::optional<std::uint32_t> first = board.bus.peek(c.address, 4);
    std::optional<std::uint32_t> second = board.bus.peek(c.address, 4);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, second);
    EXPECT_EQ(c.effect(board), before) << "a peek had the read's side effect";
    EXPECT_EQ(board.faults().size(), faults) << "a peek reported a fault";

    // The core's read gives the same value, and has the effect the peeks did not.
    EXPECT_EQ(board.bus.read(c.address, 4), *first);
    EXPECT_NE(c.effect(board), before) << "the case does not show a read's side effect";
    board.clear_faults();  // where the read's effect is its fault report
}

void adc_converted(BoardTest& t, sim::Board& b) {
    clock_init();
    adc_init();
    b.battery.set_counts(1234);
    adc_start();
    static_cast<Peek&>(t).idle(sim::us(300));
}

void tim2_captured(BoardTest&, sim::Board& b) {
    RCC_APB1ENR.set(RCC_APB1ENR_TIM2EN);
    RCC_APB2ENR.set(RCC_APB2ENR_IOPAEN);
    TIM2_CCMR1.write(1);                             // CC1S = 01: TI1 is the capture input
    TIM2_CCER.write(TIM_CCER_CC1E | TIM_CCER_CC1P);  // on the falling edge
    TIM2_CR1.write(TIM_CR1_CEN);
    b.gpioa.drive(0, sim::Drive::Low);  // the tube's pulse
}

const PeekCase CASES[] = {
    {"AdcDataLeavesEoc", adc_converted, ADC1_DR.addr,
     [](sim::Board& b) -> std::uint64_t { return *b.bus.peek(ADC1_SR.addr, 4) & ADC_SR_EOC; }},
    {"AdcCountsNoRead", adc_converted, ADC1_SR.addr,
     [](sim::Board& b) -> std::uint64_t { return b.adc1.reads(); }},
    {"Tim2CaptureLeavesCc1if", tim2_captured, TIM2_CCR1.addr,
     [](sim::Board& b) -> std::uint64_t { return *b.bus.peek(TIM2_SR.addr, 4) & TIM_SR_CC1IF; }},
    {"BdcrCountsNoPoll", [](BoardTest&, sim::Board&) {}, RCC_BDCR.addr,
     [](sim::Board& b) -> std::uint64_t { return b.backup.bdcr_reads_since_write(); }},
    {"GpioWithItsClockOffReadsZeroWithoutAFault", [](BoardTest&, sim::Board&) {}, GPIOA_IDR.addr,
     [](sim::Board& b) -> std::uint64_t { return b.faults().size(); }},
    {"RtcCounterBeforeTheFirstEdgeReportsNothing",
     [](BoardTest& t, sim::Board& b) {
         b.settings.lse_startup = sim::ms(1);
         RCC_APB1ENR.set(RCC_APB1ENR_PWREN | RCC_APB1ENR_BKPEN);
         PWR_CR.set(PWR_CR_DBP);
         RCC_BDCR.write(RCC_BDCR_LSEON);
         static_cast<Peek&>(t).idle(sim::ms(2));
         RCC_BDCR.write(RCC_BDCR_LSEON | RCC_BDCR_RTCSEL_0 | RCC_BDCR_RTCEN);
     },
     RTC_CNTL.addr, [](sim::Board& b) -> std::uint64_t { return b.faults().size(); }},
};

INSTANTIATE_TEST_SUITE_P(Registers, Peek, ::testing::ValuesIn(CASES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PeekBus, NothingToReadWhereNoRegisterIsModelled) {
    sim::Board board;
    for (std::uint32_t address : {0x4001'244Cu + 4, 0x2000'0000u, 0x4000'3010u}) {
        EXPECT_FALSE(board.bus.peek(address, 4).has_value()) << std::hex << address;
    }
    EXPECT_TRUE(board.faults().empty());
}

}  // namespace
