// The exception model (priorities with the mask registers, WFI wake-up, escalation, the
// frame) and the system control registers it reads, on the board's NVIC/SCB model.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "sim/board/board.hpp"
#include "sim/cortex_m3/exceptions.hpp"

namespace {

namespace ex = sim::exceptions;

constexpr std::uint32_t SCS = 0xE000'E000;
constexpr std::uint32_t ICSR = 0xE000'ED04, SHCSR = 0xE000'ED24, CFSR = 0xE000'ED28;
constexpr std::uint32_t BFAR = 0xE000'ED38, STIR = 0xE000'EF00;
constexpr std::uint32_t SYST_CSR = 0xE000'E010, SYST_RVR = 0xE000'E014, SYST_CVR = 0xE000'E018;

class ExceptionModel : public ::testing::Test {
  protected:
    ExceptionModel() { board.power_on(); }
    ~ExceptionModel() override {
        for (const std::string& f : board.faults()) ADD_FAILURE() << "board reported: " << f;
    }
    std::uint32_t read(std::uint32_t a, unsigned size = 4) { return board.bus.read(a, size); }
    void write(std::uint32_t a, std::uint32_t v, unsigned size = 4) { board.bus.write(a, v, size); }
    // IRQ n enabled at a priority, and pending.
    void pend_irq(unsigned irq, std::uint8_t priority) {
        write(SCS + 0x400 + irq, priority, 1);
        write(SCS + 0x100, 1u << irq);
        write(STIR, irq);
    }

    sim::Board board;
};

// BASEPRI compares on its 4 implemented bits; PRIMASK masks all but NMI and HardFault,
// FAULTMASK those too but NMI.
TEST_F(ExceptionModel, MasksDecideWhatIsTaken) {
    struct Case {
        ex::Masks masks;
        std::uint8_t priority;
        bool taken;
    } cases[] = {
        {{false, false, 0x00}, 0xF0, true},  {{false, false, 0x0F}, 0x00, true},
        {{false, false, 0x10}, 0x00, true},  {{false, false, 0x10}, 0x10, false},
        {{false, false, 0x1F}, 0x10, false}, {{false, false, 0x20}, 0x10, true},
        {{false, false, 0xFF}, 0xE0, true},  {{false, false, 0xFF}, 0xF0, false},
        {{true, false, 0x00}, 0x00, false},  {{false, true, 0x00}, 0x00, false},
    };
    pend_irq(3, 0);
    for (const Case& c : cases) {
        write(SCS + 0x400 + 3, c.priority, 1);
        EXPECT_EQ(ex::to_take(board.scs, c.masks), c.taken ? sim::EXC_IRQ0 + 3 : 0u)
            << "BASEPRI " << c.masks.basepri << " PRIMASK " << c.masks.primask << " FAULTMASK "
            << c.masks.faultmask << ", priority " << int(c.priority);
        EXPECT_EQ(ex::held_by_masks(board.scs, c.masks), !c.taken);
    }
}

TEST_F(ExceptionModel, BasepriReadsBackItsImplementedBits) {
    struct {
        std::uint32_t written, read;
    } cases[] = {{0xFF, 0xF0}, {0x0F, 0}, {0x47, 0x40}, {0, 0}};
    for (auto c : cases) EXPECT_EQ(ex::basepri_readback(c.written), c.read);
}

// WFI: woken by what would pre-empt with PRIMASK clear; BASEPRI and FAULTMASK hold it.
TEST_F(ExceptionModel, WfiWakesAsIfPrimaskWereClear) {
    pend_irq(5, 0x80);
    struct {
        ex::Masks masks;
        bool wakes;
    } cases[] = {{{false, false, 0}, true},     {{true, false, 0}, true},
                 {{false, false, 0x40}, false}, {{true, false, 0x40}, false},
                 {{false, false, 0x90}, true},  {{false, true, 0}, false}};
    for (auto c : cases)
        EXPECT_EQ(ex::wfi_wakes(board.scs, c.masks), c.wakes)
            << "PRIMASK " << c.masks.primask << " BASEPRI " << c.masks.basepri;
}

// A fault goes to its handler when enabled and able to pre-empt, else to HardFault (with
// HFSR.FORCED); where HardFault cannot pre-empt either, the core locks up (0).
TEST_F(ExceptionModel, FaultsEscalateOrLockUp) {
    struct Case {
        const char* what;
        std::uint32_t shcsr;
        std::uint8_t busfault_priority;
        unsigned active;  // an exception running when the fault comes, or 0
        ex::Masks masks;
        unsigned target;
        std::uint32_t hfsr;
    } cases[] = {
        {"enabled", 1u << 17, 0x00, 0, {}, sim::EXC_BUSFAULT, 0},
        {"disabled", 0, 0x00, 0, {}, sim::EXC_HARDFAULT, ex::HFSR_FORCED},
        {"enabled, masked by PRIMASK",
         1u << 17,
         0x00,
         0,
         {true, false, 0},
         sim::EXC_HARDFAULT,
         ex::HFSR_FORCED},
        {"enabled, below the running handler",
         1u << 17,
         0x40,
         sim::EXC_IRQ0,
         {},
         sim::EXC_HARDFAULT,
         ex::HFSR_FORCED},
        {"in HardFault", 1u << 17, 0x00, sim::EXC_HARDFAULT, {}, 0, 0},
        {"with FAULTMASK", 1u << 17, 0x00, 0, {false, true, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        board.system_reset();
        write(SHCSR, c.shcsr);
        write(SCS + 0xD19, c.busfault_priority, 1);  // SHPR1: BusFault's byte
        write(SCS + 0x400, 0x20, 1);                 // IRQ0 at 0x20
        if (c.active) board.scs.activate(c.active);
        unsigned target = ex::raise(board.scs, c.masks, ex::bus_fault_precise(0x6000'0000));
        EXPECT_EQ(target, c.target) << c.what;
        EXPECT_EQ(board.scs.hfsr(), c.hfsr) << c.what;
        if (target) {
            EXPECT_TRUE(board.scs.pending(target)) << c.what;
        }
        EXPECT_EQ(read(CFSR), ex::CFSR_PRECISERR | ex::CFSR_BFARVALID) << c.what;
        EXPECT_EQ(read(BFAR), 0x6000'0000u) << c.what;
    }
}

// CFSR clears by writing ones, by word, halfword or byte (MMFSR, BFSR, UFSR).
TEST_F(ExceptionModel, FaultStatusClearsByWritingOnes) {
    board.scs.record_fault(ex::CFSR_PRECISERR | ex::CFSR_BFARVALID | ex::CFSR_UNDEFINSTR, 0,
                           0x4000'0800);
    EXPECT_EQ(read(CFSR + 1, 1), (ex::CFSR_PRECISERR | ex::CFSR_BFARVALID) >> 8);
    EXPECT_EQ(read(CFSR + 2, 2), ex::CFSR_UNDEFINSTR >> 16);
    write(CFSR + 2, ex::CFSR_UNDEFINSTR >> 16, 2);
    EXPECT_EQ(read(CFSR), ex::CFSR_PRECISERR | ex::CFSR_BFARVALID);
    write(CFSR + 1, ex::CFSR_PRECISERR >> 8, 1);
    EXPECT_EQ(read(CFSR), ex::CFSR_BFARVALID);
    EXPECT_EQ(read(BFAR), 0x4000'0800u);
}

// ICSR: VECTACTIVE is the running exception (the one entered last), RETTOBASE whether it
// is the only one active, VECTPENDING the next to run, ISRPENDING any interrupt pending.
TEST_F(ExceptionModel, IcsrDescribesTheRunningAndThePending) {
    write(SCS + 0xD23, 0x40, 1);  // SysTick at 0x40
    pend_irq(2, 0x80);
    std::uint32_t icsr = read(ICSR);
    EXPECT_EQ(icsr & 0x1FFu, 0u);
    EXPECT_EQ((icsr >> 12) & 0x3FFu, sim::EXC_IRQ0 + 2);
    EXPECT_TRUE(icsr & (1u << 22));

    // IRQ2 runs, then SysTick (higher priority, lower number) pre-empts it.
    board.scs.activate(sim::EXC_IRQ0 + 2);
    EXPECT_EQ(read(ICSR) & 0x1FFu, sim::EXC_IRQ0 + 2);
    EXPECT_TRUE(read(ICSR) & (1u << 11));
    EXPECT_FALSE(read(ICSR) & (1u << 22));
    board.scs.activate(sim::EXC_SYSTICK);
    EXPECT_EQ(read(ICSR) & 0x1FFu, sim::EXC_SYSTICK);
    EXPECT_FALSE(read(ICSR) & (1u << 11));
    board.scs.deactivate(sim::EXC_SYSTICK);
    EXPECT_EQ(read(ICSR) & 0x1FFu, sim::EXC_IRQ0 + 2);
    // SHCSR shows SysTick's active bit while it runs only.
    EXPECT_FALSE(read(SHCSR) & (1u << 11));
}

TEST_F(ExceptionModel, StirPendsTheInterruptItNames) {
    for (unsigned irq : {0u, 28u, 42u}) {
        write(STIR, irq);
        EXPECT_TRUE(board.scs.pending(sim::EXC_IRQ0 + irq)) << irq;
    }
    write(STIR, 200);  // past the last interrupt: nothing
    EXPECT_EQ(read(SCS + 0x204), (1u << (42 - 32)));
}

// SysTick: a reload value written below the running count takes effect at the next reload.
TEST_F(ExceptionModel, SystickKeepsCountingWhenTheReloadIsLowered) {
    write(SYST_RVR, 1000);
    write(SYST_CVR, 0);
    write(SYST_CSR, 5);  // enabled, core clock
    board.timeline.advance_to(board.timeline.now() + 100);
    write(SYST_RVR, 10);
    std::uint32_t v = read(SYST_CVR);
    EXPECT_GT(v, 10u);
    EXPECT_LE(v, 1001u);
    board.timeline.advance_to(board.timeline.now() + v);  // to 0, then reloaded with 10
    board.timeline.advance_to(board.timeline.now() + 1);
    EXPECT_EQ(read(SYST_CVR), 10u);
}

// A debugger's read of the system control space (the bus's peek) gives what the core would
// read, without its side effect: SysTick's COUNTFLAG stays set until the core reads it. An
// offset with no register peeks as nothing and reports no fault.
TEST_F(ExceptionModel, PeekReadsTheSystemControlSpaceWithoutSideEffects) {
    write(SYST_RVR, 99);
    write(SYST_CVR, 0);
    write(SYST_CSR, 5);
    board.timeline.advance_to(board.timeline.now() + 150);  // one wrap: COUNTFLAG set
    pend_irq(5, 0x40);
    board.scs.record_fault(1u << 15 | 1u << 9, 1u << 30, 0x6000'0000);  // a precise bus fault
    struct Case {
        std::uint32_t address;
        unsigned size;
        std::uint32_t value;
    } cases[] = {
        {SCS + 0xD00, 4, 0x411F'C231},  // CPUID: Cortex-M3 r1p1
        {SYST_CSR, 4, 1u << 16 | 5},    // COUNTFLAG, enabled, core clock
        {SYST_RVR, 4, 99},
        {SCS + 0x100, 4, 1u << 5},                 // NVIC_ISER0
        {SCS + 0x200, 4, 1u << 5},                 // NVIC_ISPR0
        {SCS + 0x405, 1, 0x40},                    // NVIC_IPR byte
        {CFSR, 4, 1u << 15 | 1u << 9},             // BFARVALID, PRECISERR
        {CFSR + 1, 1, (1u << 15 | 1u << 9) >> 8},  // BFSR alone
        {SCS + 0xD2C, 4, 1u << 30},                // HFSR.FORCED
        {BFAR, 4, 0x6000'0000},
    };
    for (const Case& c : cases) {
        std::optional<std::uint32_t> peeked = board.bus.peek(c.address, c.size);
        ASSERT_TRUE(peeked.has_value()) << std::hex << c.address;
        EXPECT_EQ(*peeked, c.value) << std::hex << c.address;
        EXPECT_EQ(board.bus.peek(c.address, c.size), peeked) << "peeked twice " << c.address;
    }
    EXPECT_EQ(board.bus.peek(SYST_CVR, 4), read(SYST_CVR));
    EXPECT_EQ(read(SYST_CSR) >> 16 & 1, 1u);  // the core's read clears it
    EXPECT_EQ(*board.bus.peek(SYST_CSR, 4) >> 16 & 1, 0u);
    EXPECT_FALSE(board.bus.peek(SCS + 0x0F0, 4).has_value());
}

// The frame: eight words, 8-byte aligned with CCR.STKALIGN, the padding flagged in xPSR.
TEST_F(ExceptionModel, EntryFrameAlignment) {
    struct {
        std::uint32_t sp, ccr, frame;
        bool padded;
    } cases[] = {{0x2000'1000, 0, 0x2000'0FE0, false},
                 {0x2000'1004, 0, 0x2000'0FE4, false},
                 {0x2000'1004, ex::CCR_STKALIGN, 0x2000'0FE0, true},
                 {0x2000'1000, ex::CCR_STKALIGN, 0x2000'0FE0, false}};
    for (auto c : cases) {
        ex::Frame f = ex::entry_frame(c.sp, {1, 2, 3, 4, 12, 14}, 0x0800'0100, 0x2100'0000, c.ccr);
        EXPECT_EQ(f.address, c.frame);
        EXPECT_EQ(f.words[6], 0x0800'0100u);
        EXPECT_EQ((f.words[7] & ex::XPSR_FRAME_ALIGNED) != 0, c.padded);
        EXPECT_EQ(ex::return_sp(f.address, f.words[7]), c.sp);
    }
}

// The next exception and the execution priority, which the NVIC keeps between changes,
// against the same choice made afresh from the bits and priorities as they read back,
// after each of a seeded random run of the things that change them.
TEST_F(ExceptionModel, KeptChoiceFollowsEveryChange) {
    constexpr unsigned IRQS = 6;  // few, so that priorities often tie
    const std::vector<unsigned> system = {sim::EXC_NMI, sim::EXC_SVCALL, sim::EXC_PENDSV,
                                          sim::EXC_SYSTICK};
    auto byte_of = [&](unsigned e) -> int {
        if (e >= sim::EXC_IRQ0) return int(read(SCS + 0x400 + (e - sim::EXC_IRQ0), 1));
        if (e >= 4 && e <= 15) return int(read(SCS + 0xD18 + (e - 4), 1));
        return board.scs.group_priority(e);
    };
    auto fresh_next = [&](int execution) -> unsigned {
        unsigned best = 0;
        int best_group = 0, best_byte = 0;
        for (unsigned e = 2; e < sim::EXC_COUNT; ++e) {
            if (!board.scs.pending(e)) continue;
            if (e >= sim::EXC_IRQ0 && !board.scs.enabled(e - sim::EXC_IRQ0)) continue;
            int g = board.scs.group_priority(e), b = byte_of(e);
            if (best == 0 || g < best_group || (g == best_group && b < best_byte))
                best = e, best_group = g, best_byte = b;
        }
        return best != 0 && best_group < execution ? best : 0;
    };
    auto fresh_execution = [&] {
        int prio = sim::THREAD_PRIORITY;
        for (unsigned e = 1; e < sim::EXC_COUNT; ++e)
            if (board.scs.active(e)) prio = std::min(prio, board.scs.group_priority(e));
        return prio;
    };

    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        board.power_on();
        std::mt19937 rng(seed);
        auto pick = [&](unsigned n) { return unsigned(rng() % n); };
        auto any_exception = [&] {
            unsigned i = pick(IRQS + unsigned(system.size()));
            return i < IRQS ? sim::EXC_IRQ0 + i : system[i - IRQS];
        };
        write(SYST_RVR, 40);
        write(SYST_CVR, 0);
        for (int step = 0; step < 3000; ++step) {
            unsigned op = pick(12), irq = pick(IRQS), e = any_exception();
            std::uint8_t prio = std::uint8_t(pick(4) * 0x40 + pick(2) * 0x10);
            switch (op) {
                case 0:
                    write(SCS + 0x400 + irq, prio, 1);
                    break;
                case 1:
                    write(SCS + 0xD18 + (std::array{7u, 10u, 11u}[pick(3)]), prio,
                          1);  // SVC, PendSV, SysTick
                    break;
                case 2:
                    write(SCS + 0xD0C, (0x05FAu << 16) | (pick(8) << 8));
                    break;  // PRIGROUP
                case 3:
                    write(SCS + 0x100, 1u << irq);
                    break;
                case 4:
                    write(SCS + 0x180, 1u << irq);
                    break;
                case 5:
                    write(SCS + 0x200, 1u << irq);
                    break;
                case 6:
                    write(SCS + 0x280, 1u << irq);
                    break;
                case 7:
                    write(ICSR, 1u << (25 + pick(4)));
                    break;  // PendSV, SysTick set/clear
                case 8:
                    board.scs.set_irq_line(irq, pick(2) != 0);
                    break;
                case 9:
                    if (board.scs.pending(e))
                        board.scs.activate(e);
                    else
                        board.scs.set_pending(e);
                    break;
                case 10:
                    if (board.scs.active(e)) board.scs.deactivate(e);
                    break;
                default:  // SysTick, counting with its interrupt on or off, underflows
                    write(SYST_CSR, 5u | (pick(2) << 1));
                    // Asked once before the underflow, so that it must be seen as a change.
                    ASSERT_EQ(board.scs.next_exception(sim::THREAD_PRIORITY + 1),
                              fresh_next(sim::THREAD_PRIORITY + 1));
                    board.timeline.advance_to(board.timeline.now() + pick(100));
                    break;
            }
            ASSERT_EQ(board.scs.execution_priority(), fresh_execution())
                << "seed " << seed << " step " << step << " op " << op;
            for (int execution :
                 {-1, 0, 0x40, 0x80, 0xC0, sim::THREAD_PRIORITY, board.scs.execution_priority()})
                ASSERT_EQ(board.scs.next_exception(execution), fresh_next(execution))
                    << "seed " << seed << " step " << step << " op " << op << " at " << execution;
            ASSERT_EQ(board.scs.any_pending_enabled(), fresh_next(sim::THREAD_PRIORITY + 1) != 0);
        }
    }
}

}  // namespace
