// Checks of the image as it would be flashed: the vector table, the memory map, the sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bench/image.hpp"
#include "image_under_test.hpp"

namespace {

constexpr std::uint32_t VECTOR_WORDS = 67;
constexpr std::uint32_t RAM_IN_USE = 6 * 1024;

class ImageTest : public ::testing::Test {
  protected:
    bench::Image image{image_under_test()};

    std::uint32_t word(std::uint32_t n) const {
        return image.flash_word(bench::FLASH_BASE + 4 * n);
    }
    std::uint32_t thumb(const char* function) const {
        const bench::Symbol& s = image.symbol(function, true);
        return s.address | 1u;
    }
};

// What each word of the table holds, by word number.
std::string expected_entry(std::uint32_t n) {
    if (n == 0) return "stack";
    if (n == 1) return "reset_handler";
    if (n == 15) return "systick_isr";
    if (n == 44) return "tim2_isr";  // IRQ 28
    if (n == 66) return "boot";
    if ((n >= 7 && n <= 10) || n == 13 || (n >= 59 && n <= 65)) return "zero";
    return "fault_handler";  // 2-6, 11, 12, 14, 16-58 except 44
}

TEST_F(ImageTest, VectorTableHoldsEachWord) {
    EXPECT_EQ(image.symbol("vector_table", false).address, bench::FLASH_BASE);
    EXPECT_EQ(image.symbol("vector_table", false).size, VECTOR_WORDS * 4);
    for (std::uint32_t n = 0; n < VECTOR_WORDS; ++n) {
        SCOPED_TRACE("word " + std::to_string(n));
        std::string e = expected_entry(n);
        if (e == "stack")
            EXPECT_EQ(word(n), 0x2000'1800u);
        else if (e == "boot")
            EXPECT_EQ(word(n), 0xF108'F85Fu);
        else if (e == "zero")
            EXPECT_EQ(word(n), 0u);
        else
            EXPECT_EQ(word(n), thumb(e.c_str())) << "expected " << e;
    }
}

TEST_F(ImageTest, HandlersAreThumbCode) {
    for (const char* f : {"reset_handler", "fault_handler", "systick_isr", "tim2_isr"}) {
        SCOPED_TRACE(f);
        const bench::Symbol& s = image.symbol(f, true);
        EXPECT_TRUE(s.function);
        EXPECT_GE(s.address, bench::FLASH_BASE + VECTOR_WORDS * 4);  // after the table
        EXPECT_LT(s.address, bench::FLASH_BASE + image.sizes().flash);
    }
}

TEST_F(ImageTest, StaticRamFitsTheRegionWithTheStackReserve) {
    bench::ImageSizes s = image.sizes();
    EXPECT_EQ(s.static_ram, s.data + s.bss);
    EXPECT_LE(s.static_ram, RAM_IN_USE);
    EXPECT_EQ(s.ram_region, RAM_IN_USE);
    // The link keeps at least 1 KB of stack between static data and the initial SP.
    EXPECT_GE(s.stack_room, 1024u);
    EXPECT_LE(image.static_end() + 1024, image.initial_sp());
    EXPECT_EQ(image.initial_sp() % 8, 0u);  // the procedure call standard's alignment
}

TEST_F(ImageTest, ImageFitsFlashAndTheRestIsErased) {
    bench::ImageSizes s = image.sizes();
    EXPECT_GT(s.flash, VECTOR_WORDS * 4);
    EXPECT_LE(s.flash, bench::FLASH_SIZE);
    // Flash holds the code and the initialised-data image, nothing more: erased beyond.
    const auto& flash = image.flash();
    for (std::uint32_t off = (s.flash + 3) & ~3u; off < bench::FLASH_SIZE; ++off)
        ASSERT_EQ(flash[off], 0xFF) << "byte at flash offset " << off;
}

TEST_F(ImageTest, InitialisedDataImageFollowsTheCode) {
    // reset_handler copies _sidata.._sidata+size(.data) to _sdata: both must be in place.
    const bench::Symbol& sidata = image.symbol("_sidata", false);
    const bench::Symbol& sdata = image.symbol("_sdata", false);
    const bench::Symbol& edata = image.symbol("_edata", false);
    EXPECT_EQ(sdata.address, bench::SRAM_BASE);
    EXPECT_EQ(edata.address - sdata.address, image.sizes().data);
    EXPECT_EQ(sidata.address + image.sizes().data, bench::FLASH_BASE + image.sizes().flash);
}

}  // namespace
