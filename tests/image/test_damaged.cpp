// The loader against damaged copies of the image: cut short, segments or sections that
// point past the file, overlapping or oversized segments, and a copy without its symbols
// or its debug information. Each is refused, or answered, with a message that says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/image.hpp"
#include "image_under_test.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string write_file(const std::string& name, const Bytes& b) {
    std::string path = ::testing::TempDir() + "/damaged-" + name + ".elf";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
}

// The ELF32 fields the damage is done to (little-endian, as the image is).
std::uint32_t u32(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16(const Bytes& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

constexpr std::uint32_t PT_LOAD_TYPE = 1, SHT_SYMTAB_TYPE = 2, SHT_NOBITS_TYPE = 8;

// The file offsets of the loadable program headers, and of every section header.
std::vector<std::size_t> load_headers(const Bytes& b) {
    std::vector<std::size_t> v;
    for (unsigned i = 0; i < u16(b, 0x2C); ++i) {
        std::size_t at = u32(b, 0x1C) + std::size_t(i) * u16(b, 0x2A);
        if (u32(b, at) == PT_LOAD_TYPE && u32(b, at + 16) != 0) v.push_back(at);
    }
    return v;
}
std::vector<std::size_t> section_headers(const Bytes& b) {
    std::vector<std::size_t> v;
    for (unsigned i = 0; i < u16(b, 0x30); ++i)
        v.push_back(u32(b, 0x20) + std::size_t(i) * u16(b, 0x2E));
    return v;
}
std::string section_name(const Bytes& b, std::size_t header) {
    std::size_t strtab = section_headers(b)[u16(b, 0x32)];
    return reinterpret_cast<const char*>(b.data() + u32(b, strtab + 16) + u32(b, header));
}
std::size_t section(const Bytes& b, const std::string& name) {
    for (std::size_t h : section_headers(b))
        if (section_name(b, h) == name) return h;
    ADD_FAILURE() << "the image has no section " << name;
    return section_headers(b).front();
}

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    const char* message;  // what the refusal must say
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class DamagedImage : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsRefusedWithTheReason) {
    Bytes b = read_file(image_under_test());
    ASSERT_GT(b.size(), 4096u);
    ASSERT_GE(load_headers(b).size(), 2u);  // code and the initialised-data image
    GetParam().apply(b);
    std::string path = write_file(GetParam().name, b);
    try {
        bench::Image image(path);
        FAIL() << "accepted; flash in use " << image.sizes().flash << " bytes";
    } catch (const bench::Error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

const Damage DAMAGES[] = {
    {"half", [](Bytes& b) { b.resize(b.size() / 2); }, "truncated or damaged"},
    // Cut just before the section header table: the segments are whole, the table is not.
    {"no_section_table", [](Bytes& b) { b.resize(u32(b, 0x20) + 8); }, "section header table"},
    {"segment_past_end",
     [](Bytes& b) { put32(b, load_headers(b)[0] + 4, static_cast<std::uint32_t>(b.size() - 16)); },
     "a segment"},
    {"section_past_end",
     [](Bytes& b) { put32(b, section(b, ".text") + 16, static_cast<std::uint32_t>(b.size())); },
     "a section"},
    {"huge_segment", [](Bytes& b) { put32(b, load_headers(b)[0] + 16, 0xFFFF'FFF0u); },
     "outside the flash"},
    {"huge_section", [](Bytes& b) { put32(b, section(b, ".debug_info") + 20, 0xFFFF'FFF0u); },
     "a section"},
    {"overlapping_segments",
     [](Bytes& b) {
         auto h = load_headers(b);
         put32(b, h[1] + 12, u32(b, h[0] + 12) + 4);  // the data image over the code
     },
     "two segments load into flash"},
};

INSTANTIATE_TEST_SUITE_P(Loader, DamagedImage, ::testing::ValuesIn(DAMAGES),
                         [](const auto& p) { return std::string(p.param.name); });

// Stripping: the symbol table's type taken away, the DWARF sections renamed, as
// `strip` and `objcopy --strip-debug` leave the image.
void strip_symbols(Bytes& b) {
    for (std::size_t h : section_headers(b))
        if (u32(b, h + 4) == SHT_SYMTAB_TYPE) put32(b, h + 4, SHT_NOBITS_TYPE);
}
void strip_debug(Bytes& b) {
    std::size_t strtab = section_headers(b)[u16(b, 0x32)];
    for (std::size_t h : section_headers(b)) {
        char* name = reinterpret_cast<char*>(b.data() + u32(b, strtab + 16) + u32(b, h));
        if (std::strncmp(name, ".debug_", 7) == 0) std::memcpy(name, ".nodbg_", 7);
    }
}

TEST(StrippedImage, SaysSoWhenANameIsAsked) {
    Bytes b = read_file(image_under_test());
    strip_symbols(b);
    strip_debug(b);
    bench::Image image(write_file("stripped", b));
    EXPECT_FALSE(image.has_symbols());
    EXPECT_FALSE(image.has_debug_info());
    EXPECT_EQ(image.sizes().flash, bench::Image(image_under_test()).sizes().flash);  // still runs
    try {
        image.resolve("tick_count");
        FAIL() << "tick_count found in a stripped image";
    } catch (const bench::Error& e) {
        EXPECT_NE(std::string(e.what()).find("stripped"), std::string::npos) << e.what();
    }
}

TEST(StrippedImage, WithoutDebugInformationWholeVariablesOnly) {
    Bytes b = read_file(image_under_test());
    strip_debug(b);
    bench::Image image(write_file("nodebug", b));
    EXPECT_TRUE(image.has_symbols());
    EXPECT_FALSE(image.has_debug_info());
    const bench::Symbol& tick = image.symbol("tick_count", false);
    EXPECT_EQ(image.resolve("tick_count").address, tick.address);
    try {
        image.resolve("dev_state.alarm_state");
        FAIL() << "a field resolved without debug information";
    } catch (const bench::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no debug information"), std::string::npos)
            << e.what();
    }
}

TEST(StrippedImage, TheIntactImageHasBoth) {
    bench::Image image(image_under_test());
    EXPECT_TRUE(image.has_symbols());
    EXPECT_TRUE(image.has_debug_info());
    EXPECT_GT(image.resolve("dev_state.alarm_state").address, bench::SRAM_BASE - 1);
}

}  // namespace
