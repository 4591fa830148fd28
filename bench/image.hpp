// The firmware image as it would be flashed: the flash contents from the ELF's program
// headers, its symbols (demangled) and its section sizes, and the firmware's variables by
// the names the code gives them, through the image's debug information.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A problem with the image or with a name asked of it; the message says which.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t FLASH_BASE = 0x0800'0000;
inline constexpr std::uint32_t FLASH_SIZE = 64 * 1024;
inline constexpr std::uint32_t SRAM_BASE = 0x2000'0000;
inline constexpr std::uint32_t SRAM_SIZE = 20 * 1024;  // the chip's SRAM (the firmware uses 6 KB)

struct Symbol {
    std::string name;       // demangled, qualified, without a function's parameter list
    std::string base;       // the unqualified name, what a scenario usually writes
    std::string raw;        // as in the symbol table
    std::uint32_t address;  // a Thumb function's address without its Thumb bit
    std::uint32_t size;
    bool function;
    bool local;
    // The value code uses: a function's address with its Thumb bit set.
    std::uint32_t value() const { return function ? address | 1u : address; }
};

// A firmware variable, or a field or element of one, resolved to memory.
struct Variable {
    enum class Kind { Signed, Unsigned, Bool, Float, Pointer, Record };
    std::string expr;  // as written: dev_state.alarm_state, pulse_ring[3]
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    Kind kind = Kind::Unsigned;
};

struct ImageSizes {
    std::uint32_t flash;       // bytes the image occupies in flash (code, tables, data image)
    std::uint32_t data;        // initialised variables (.data)
    std::uint32_t bss;         // zero-initialised variables (.bss)
    std::uint32_t static_ram;  // data + bss
    std::uint32_t ram_region;  // RAM the firmware uses, from its start to the initial stack
    std::uint32_t stack_room;  // what static data leaves of that region for the stack
};

class Image {
  public:
    explicit Image(const std::string& path);  // throws Error
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    const std::string& path() const { return path_; }
    // The 64 KB of flash as programmed: the image's bytes, 0xFF (erased) elsewhere.
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    std::uint32_t flash_word(std::uint32_t address) const;  // address within flash
    ImageSizes sizes() const { return sizes_; }
    // Where static data ends and the stack may go no further (the linker's _ebss).
    std::uint32_t static_end() const { return static_end_; }
    std::uint32_t initial_sp() const { return flash_word(FLASH_BASE); }

    const std::vector<Symbol>& symbols() const { return symbols_; }
    // Whether the image keeps its symbol table and its debug information (a stripped
    // image has neither: no name can be found in it).
    bool has_symbols() const { return has_symbols_; }
    bool has_debug_info() const;
    // A symbol by name: the full demangled name, the raw name, or the unqualified name
    // when only one symbol has it. Throws Error naming the candidates when ambiguous.
    const Symbol& symbol(std::string_view name, bool function) const;
    const Symbol* find_symbol(std::string_view name, bool function) const;  // null if none
    // The function that contains the address, or null.
    const Symbol* function_at(std::uint32_t address) const;

    // A variable, a record's field or an array's element by name: `tick_count`,
    // `dev_state.alarm_state`, `pulse_ring[3]`. Throws Error with the reason.
    Variable resolve(std::string_view expr) const;

  private:
    struct DebugInfo;

    std::string path_;
    std::vector<std::uint8_t> flash_;
    ImageSizes sizes_{};
    std::uint32_t static_end_ = 0;
    std::vector<Symbol> symbols_;
    bool has_symbols_ = false;
    std::unique_ptr<DebugInfo> debug_;
};

}  // namespace bench
