// The display's timing check on the image: the driver's E pulse shortened in a copy of the
// image (the store that lowers E moved up against the one that raises it) is reported as the
// datasheet's PW_EH, with the instruction that lowered E; the image as built is not.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/engine.hpp"
#include "sim/board/board.hpp"

namespace {

// str.w r2, [r3, #0xC10] (GPIOB_BSRR) and str.w r2, [r3, #0xC14] (GPIOB_BRR), as the compiler
// emits the E pulse, and the Thumb nop between them.
constexpr std::array<std::uint8_t, 4> E_HIGH = {0xC3, 0xF8, 0x10, 0x2C};
constexpr std::array<std::uint8_t, 4> E_LOW = {0xC3, 0xF8, 0x14, 0x2C};
constexpr std::array<std::uint8_t, 2> NOP = {0x00, 0xBF};

// E high, the nops, E low in `code`: the offset of E high and the number of nops, or
// nullopt when the pulse is not written that way.
std::optional<std::pair<std::size_t, std::size_t>> find_pulse(
    const std::vector<std::uint8_t>& code) {
    for (std::size_t i = 0; i + 4 <= code.size(); i += 2) {
        if (std::memcmp(&code[i], E_HIGH.data(), 4) != 0) continue;
        std::size_t j = i + 4, nops = 0;
        while (j + 2 <= code.size() && std::memcmp(&code[j], NOP.data(), 2) == 0) j += 2, ++nops;
        if (nops && j + 4 <= code.size() && std::memcmp(&code[j], E_LOW.data(), 4) == 0)
            return std::make_pair(i, nops);
    }
    return std::nullopt;
}

// A copy of the image with E low moved right after E high (the nops after it); where E low
// now lies, or 0 when the pulse was not found.
std::uint32_t shortened_copy(const std::string& path) {
    std::vector<std::uint8_t> elf;
    {
        std::ifstream in(FIRMWARE_IMAGE, std::ios::binary);
        elf.assign(std::istreambuf_iterator<char>(in), {});
    }
    sim::Board board;
    bench::Engine engine(board, FIRMWARE_IMAGE);
    const bench::Symbol* pulse = engine.image().find_symbol("_ZN12_GLOBAL__N_17pulse_eEv", true);
    if (!pulse) return 0;
    std::vector<std::uint8_t> code(pulse->size ? pulse->size : 32);
    const std::uint32_t start = pulse->address & ~1u;
    if (!engine.read_memory(start, code.data(), std::uint32_t(code.size()))) return 0;
    const auto in_code = find_pulse(code);
    const auto in_file = find_pulse(elf);
    if (!in_code || !in_file) return 0;
    auto [at, nops] = *in_file;
    std::memcpy(&elf[at + 4], E_LOW.data(), 4);
    for (std::size_t k = 0; k < nops; ++k) std::memcpy(&elf[at + 8 + 2 * k], NOP.data(), 2);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(elf.data()), std::streamsize(elf.size()));
    return start + std::uint32_t(in_code->first + 4);
}

std::string faults_of(const std::string& image, sim::DisplaySupply supply) {
    sim::Board board;
    board.settings.display_supply = supply;
    bench::Engine engine(board, image);
    engine.power_on();
    engine.run_for(sim::seconds(2));
    std::string all;
    for (const std::string& f : board.faults()) all += f + "\n";
    return all;
}

TEST(DisplayTimingOnTheImage, TheImageMeetsTheBusTimingAtBothSupplies) {
    for (sim::DisplaySupply s : {sim::DisplaySupply::V5, sim::DisplaySupply::V3_3})
        EXPECT_EQ(faults_of(FIRMWARE_IMAGE, s), "");
}

TEST(DisplayTimingOnTheImage, AShortenedEPulseIsReportedWithThePcThatLoweredE) {
    const std::string copy = testing::TempDir() + "short_e_pulse.elf";
    const std::uint32_t e_low_at = shortened_copy(copy);
    ASSERT_NE(e_low_at, 0u) << "the E pulse is not E high, nops, E low any more";
    const std::string faults = faults_of(copy, sim::DisplaySupply::V5);
    std::remove(copy.c_str());
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", unsigned(e_low_at));
    EXPECT_NE(faults.find("HD44780 at 5 V: PW_EH (enable pulse width (high)) 125 ns, at least "
                          "230 ns required, at pc " +
                          std::string(pc)),
              std::string::npos)
        << faults;
}

}  // namespace
