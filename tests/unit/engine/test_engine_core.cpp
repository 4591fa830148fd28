// The image engine's Cortex-M3 against the architecture manual, on the core probe
// (probe.S): each test calls one of its functions in thread mode and checks what the core
// and the probe's handlers did.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bench/engine.hpp"
#include "sim/cortex_m3/exceptions.hpp"

namespace {

namespace ex = sim::exceptions;

// The fault record the probe's handler keeps, word by word.
struct FaultRecord {
    std::uint32_t cfsr, hfsr, bfar, exception, stacked_pc, skip, count;
};

class EngineCore : public ::testing::Test {
  protected:
    EngineCore() : engine(board, PROBE_ELF) {
        engine.power_on();
        EXPECT_TRUE(engine.run_until_idle(sim::ms(1)));
    }

    std::uint32_t symbol(const char* name, bool function) {
        return engine.image().symbol(name, function).address;
    }
    std::uint32_t call(const char* name, std::vector<std::uint32_t> args) {
        return engine.call(symbol(name, true) | 1u, args, sim::ms(10)).value;
    }
    std::uint32_t word(const char* name, unsigned index = 0) {
        std::uint32_t v = 0;
        EXPECT_TRUE(engine.read_memory(symbol(name, false) + 4 * index, &v, 4));
        return v;
    }
    FaultRecord record() {
        FaultRecord r{};
        EXPECT_TRUE(engine.read_memory(symbol("fault_record", false), &r, sizeof r));
        return r;
    }

    sim::Board board;
    bench::Engine engine;
};

// A load the bus refuses: the handler sees the fault's status and the load's own PC, and
// skips the load or retries it from another address; the code after it runs once with the
// stack as it was (case_load returns 1).
struct LoadCase {
    const char* what;
    std::uint32_t address;
    std::uint32_t shcsr;
    std::uint32_t skip;
    unsigned exception;
    std::uint32_t hfsr;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.what;
}

class Loads : public EngineCore, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Loads, FaultAtTheLoadWithItsStatusAndRestart) {
    const LoadCase& c = GetParam();
    std::uint32_t s = symbol("scratch", false), marker = 0xC0DE'0000 + c.skip;
    ASSERT_TRUE(engine.write_memory(s, &marker, 4));
    for (unsigned round = 1; round <= 2; ++round) {  // the second time the code is translated
        EXPECT_EQ(call("case_load", {c.address, c.shcsr, c.skip}), 1u) << "round " << round;
        // Skipped, the load leaves r0 (the address); retried, it loads from scratch.
        EXPECT_EQ(word("load_value"), c.skip ? c.address : marker);
        FaultRecord r = record();
        EXPECT_EQ(r.count, round);
        EXPECT_EQ(r.exception, c.exception);
        EXPECT_EQ(r.stacked_pc, symbol("load_insn", false));
        EXPECT_EQ(r.cfsr, ex::CFSR_PRECISERR | ex::CFSR_BFARVALID);
        EXPECT_EQ(r.bfar, c.address);
        EXPECT_EQ(r.hfsr, c.hfsr);
    }
    EXPECT_EQ(engine.state(), bench::Engine::State::Sleeping);
}

constexpr std::uint32_t BUSFAULTENA = 1u << 17;
INSTANTIATE_TEST_SUITE_P(
    Cases, Loads,
    ::testing::Values(
        LoadCase{"nothing mapped, BusFault enabled", 0x6000'0000, BUSFAULTENA, 2, sim::EXC_BUSFAULT,
                 0},
        LoadCase{"nothing mapped, escalated", 0x6000'0000, 0, 2, sim::EXC_HARDFAULT,
                 ex::HFSR_FORCED},
        LoadCase{"nothing mapped, retried", 0x6000'0000, BUSFAULTENA, 0, sim::EXC_BUSFAULT, 0},
        LoadCase{"a peripheral page's hole", 0x4000'0800, BUSFAULTENA, 2, sim::EXC_BUSFAULT, 0},
        LoadCase{"a hole, escalated", 0x4000'0800, 0, 2, sim::EXC_HARDFAULT, ex::HFSR_FORCED},
        LoadCase{"a hole, retried", 0x4000'0800, 0, 0, sim::EXC_HARDFAULT, ex::HFSR_FORCED}),
    [](const auto& case_info) {
        std::string n = case_info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Stores to SRAM reach code translated from it: rewritten code runs as rewritten.
TEST_F(EngineCore, CodeRewrittenInRamRunsAsRewritten) {
    EXPECT_EQ(call("case_ram_code", {}), 12u);
    std::uint32_t code = 0;
    ASSERT_TRUE(engine.read_memory(symbol("ram_code", false), &code, 4));
    EXPECT_EQ(code, 0x4770'2002u);
}

// The usage faults the CCR and the architecture ask for, or none.

TEST_F(EngineCore, DivisionByZeroTrapsOnlyWithDivZeroTrap) {
    constexpr std::uint32_t DIV_0_TRP = 1u << 4;
    EXPECT_EQ(call("case_divide", {42, 6, DIV_0_TRP}), 7u);
    EXPECT_EQ(call("case_divide", {42, 0, 0}), 0u);  // the architecture's result: 0
    EXPECT_EQ(record().count, 0u);
    EXPECT_EQ(call("case_divide", {42, 0, DIV_0_TRP}), 42u);  // skipped: r0 kept
    FaultRecord r = record();
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.exception, sim::EXC_USAGEFAULT);
    EXPECT_EQ(r.cfsr, ex::CFSR_DIVBYZERO);
    EXPECT_EQ(r.stacked_pc, symbol("divide_insn", false));
}

TEST_F(EngineCore, LdrdNeedsWordAlignment) {
    std::uint32_t s = symbol("scratch", false);
    std::uint32_t pattern[2] = {0x1122'3344, 0x5566'7788};
    ASSERT_TRUE(engine.write_memory(s, pattern, sizeof pattern));
    EXPECT_EQ(call("case_ldrd", {s}), pattern[0]);
    EXPECT_EQ(record().count, 0u);
    EXPECT_EQ(call("case_ldrd", {s + 2}), s + 2);
    FaultRecord r = record();
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.exception, sim::EXC_USAGEFAULT);
    EXPECT_EQ(r.cfsr, ex::CFSR_UNALIGNED);
    EXPECT_EQ(r.stacked_pc, symbol("ldrd_insn", false));
}

TEST_F(EngineCore, UnalignedWordLoadTrapsOnlyWithUnalignTrap) {
    constexpr std::uint32_t UNALIGN_TRP = 1u << 3;
    std::uint32_t s = symbol("scratch", false);
    std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(engine.write_memory(s, bytes, sizeof bytes));
    EXPECT_EQ(call("case_unaligned", {s + 1, 0}), 0x0504'0302u);
    EXPECT_EQ(call("case_unaligned", {s + 4, UNALIGN_TRP}), 0x0807'0605u);
    EXPECT_EQ(record().count, 0u);
    EXPECT_EQ(call("case_unaligned", {s + 1, UNALIGN_TRP}), s + 1);
    FaultRecord r = record();
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.cfsr, ex::CFSR_UNALIGNED);
    EXPECT_EQ(r.stacked_pc, symbol("unaligned_insn", false));
}

// BASEPRI keeps the 4 implemented priority bits, and masks by them only.
TEST_F(EngineCore, BasepriReadsItsImplementedBits) {
    struct {
        std::uint32_t written, read;
    } cases[] = {{0xFF, 0xF0}, {0x0F, 0x00}, {0x40, 0x40}, {0x47, 0x40}, {0x00, 0x00}};
    for (auto c : cases)
        EXPECT_EQ(call("case_basepri", {c.written}), c.read) << "BASEPRI written " << c.written;
}

TEST_F(EngineCore, BasepriMasksByGroupPriority) {
    struct {
        std::uint32_t basepri, priority, taken;
    } cases[] = {
        {0x0F, 0x00, 1},  // the low nibble masks nothing
        {0x10, 0x00, 1}, {0x10, 0x10, 0}, {0x20, 0x10, 1},
        {0xFF, 0xE0, 1}, {0xFF, 0xF0, 0}, {0x00, 0xF0, 1},
    };
    for (auto c : cases)
        EXPECT_EQ(call("case_masked", {c.basepri, c.priority}), c.taken)
            << "BASEPRI " << c.basepri << ", IRQ0 at " << c.priority;
}

// The return from an exception clears the exclusive monitor, as entry does: the handler's
// own LDREX does not let the interrupted STREX succeed.
TEST_F(EngineCore, ExceptionReturnClearsTheMonitor) {
    EXPECT_EQ(call("case_monitor", {0}), 0u);  // no interrupt: STREX succeeds
    std::uint32_t before = word("irq_count");
    EXPECT_EQ(call("case_monitor", {1}), 1u);
    EXPECT_EQ(word("irq_count"), before + 1);
}

// WFI wakes on an interrupt that would pre-empt with PRIMASK clear; BASEPRI holds it back.
TEST_F(EngineCore, WfiSleepsThroughAnInterruptMaskedByBasepri) {
    // The counts so far, as case_wfi gives them.
    auto counts = [&] { return word("systick_count") + (word("irq_count") << 8); };
    // BASEPRI: asleep until SysTick (priority 0), IRQ0 not taken before BASEPRI is cleared.
    std::uint32_t before = counts();
    EXPECT_EQ(call("case_wfi", {0}) - before, 1u);
    // PRIMASK: IRQ0 wakes the core at once, before SysTick's 1000 cycles, and is not taken.
    before = counts();
    EXPECT_EQ(call("case_wfi", {1}) - before, 0u);
}

// The SysTick counter read by two loads of one block: the cycles between them are those of
// the instructions between, per the TRM: LDR 2, NOP 1, three neighbouring LDRs 2+1+1,
// three STRs 1 each.
TEST_F(EngineCore, AccessesHappenAtTheirInstructionsCycle) {
    constexpr std::uint32_t LDR = 2, NOP = 1, LDR3 = 2 + 1 + 1, STR3 = 3 * 1;
    EXPECT_EQ(call("case_timing", {}), LDR + NOP + LDR3 + STR3);
}

}  // namespace
