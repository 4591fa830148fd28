// Coverage of the image by a run, recorded per executed instruction and written as an LCOV
// tracefile: line records from the image's DWARF line table (inlined code at its own
// lines), function records from the symbol table (a call is an entry at the function's
// first instruction), and a branch record for every conditional instruction: each
// b<cond>, cbz and cbnz, and each instruction of an IT block, taken (its condition held)
// and not taken.
//
// The outcome of a conditional instruction is decided before it executes, from the flags
// (or, for cbz/cbnz, the register) at that moment, so an exception taken between two
// instructions changes nothing, and an instruction cut short by a fault counts as run.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "bench/image.hpp"

namespace bench {

class Coverage {
  public:
    // Reads the image's code (Capstone), its line table (libdw) and its functions.
    // Throws Error when the image has no line table.
    explicit Coverage(const Image& image);

    // Called before the instruction at `pc` executes; `reg` reads a core register by its
    // number (0..15; 16 for xPSR) and is used for conditional instructions only.
    void executed(std::uint32_t pc, const std::function<std::uint32_t(unsigned)>& reg) {
        const std::uint32_t slot = (pc - FLASH_BASE) >> 1;
        if (slot >= counts_.size()) return;
        ++counts_[slot];
        if (const std::int32_t b = branch_at_[slot]; b >= 0) decide(branches_[b], reg);
    }

    // The tracefile (TN:, SF: ... end_of_record): the image's sources that exist on this
    // machine, and of those only the ones under `source_root` when it is not empty.
    void write_lcov(std::ostream& out, const std::string& test_name,
                    const std::string& source_root = {}) const;

    // The image's first and last code address (the range an observer must watch).
    std::uint32_t code_begin() const { return code_begin_; }
    std::uint32_t code_end() const { return code_end_; }

  private:
    struct Branch {
        std::uint32_t address;
        std::uint8_t kind;  // a Capstone condition code, or CBZ / CBNZ below
        std::uint8_t reg;   // cbz/cbnz: the register tested
        std::uint64_t taken = 0, not_taken = 0;
    };
    struct LineRow {
        std::uint32_t address;  // first instruction of the row
        std::uint32_t end;      // one past its last byte
        unsigned file;
        unsigned line;
    };
    struct Function {
        std::string name;
        std::uint32_t address;
        unsigned file;
        unsigned line;
    };
    static constexpr std::uint8_t CBZ = 0xF0, CBNZ = 0xF1;

    void decide(Branch& b, const std::function<std::uint32_t(unsigned)>& reg);
    void read_code(const Image& image);
    void read_lines(const Image& image);
    std::uint64_t count(std::uint32_t address) const {
        const std::uint32_t slot = (address - FLASH_BASE) >> 1;
        return slot < counts_.size() ? counts_[slot] : 0;
    }

    std::vector<std::uint64_t> counts_;     // executions, per halfword of flash
    std::vector<std::int32_t> branch_at_;   // index into branches_, or -1, per halfword
    std::vector<Branch> branches_;          // in address order
    std::vector<std::uint32_t> insn_ends_;  // per halfword: end of the instruction there, or 0
    std::vector<LineRow> rows_;
    std::vector<Function> functions_;
    std::vector<std::string> files_;
    std::uint32_t code_begin_ = FLASH_BASE, code_end_ = FLASH_BASE;
};

}  // namespace bench
