#include "bench/coverage.hpp"

#include <capstone/capstone.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>

#include "bench/cycles.hpp"

namespace bench {

namespace {

constexpr unsigned XPSR = 16;

// The condition of an instruction (ARMv7-M A7.3.1) from the flags N, Z, C, V.
bool holds(unsigned cc, std::uint32_t xpsr) {
    const bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
    switch (cc) {
        case ARM_CC_EQ:
            return z;
        case ARM_CC_NE:
            return !z;
        case ARM_CC_HS:
            return c;
        case ARM_CC_LO:
            return !c;
        case ARM_CC_MI:
            return n;
        case ARM_CC_PL:
            return !n;
        case ARM_CC_VS:
            return v;
        case ARM_CC_VC:
            return !v;
        case ARM_CC_HI:
            return c && !z;
        case ARM_CC_LS:
            return !c || z;
        case ARM_CC_GE:
            return n == v;
        case ARM_CC_LT:
            return n != v;
        case ARM_CC_GT:
            return !z && n == v;
        case ARM_CC_LE:
            return z || n != v;
        default:
            return true;
    }
}

struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;
    explicit ElfFile(const std::string& path) {
        elf_version(EV_CURRENT);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Error("coverage: cannot open " + path);
        elf = elf_begin(fd, ELF_C_READ, nullptr);
        if (!elf) {
            ::close(fd);
            throw Error("coverage: " + path + " is not an ELF file");
        }
    }
    ~ElfFile() {
        elf_end(elf);
        ::close(fd);
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
};

}  // namespace

Coverage::Coverage(const Image& image)
    : counts_(FLASH_SIZE / 2, 0), branch_at_(FLASH_SIZE / 2, -1), insn_ends_(FLASH_SIZE / 2, 0) {
    read_code(image);
    read_lines(image);
}

void Coverage::decide(Branch& b, const std::function<std::uint32_t(unsigned)>& reg) {
    bool taken;
    if (b.kind == CBZ)
        taken = reg(b.reg) == 0;
    else if (b.kind == CBNZ)
        taken = reg(b.reg) != 0;
    else
        taken = holds(b.kind, reg(XPSR));
    ++(taken ? b.taken : b.not_taken);
}

namespace {

// The image's functions (address, size) and the mapping symbols that mark data ($d:
// literal pools) and code ($t) inside them.
struct CodeMap {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> functions;
    std::map<std::uint32_t, bool> mapping;  // address: code follows
};

CodeMap read_symbols(const std::string& path) {
    ElfFile file(path);
    CodeMap map;
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(file.elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        const std::size_t n = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 0; i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
            const char* name = elf_strptr(file.elf, sh.sh_link, sym.st_name);
            const auto address = static_cast<std::uint32_t>(sym.st_value & ~1u);
            if (address < FLASH_BASE || address >= FLASH_BASE + FLASH_SIZE) continue;
            if (name && name[0] == '$' && (name[1] == 't' || name[1] == 'd'))
                map.mapping[address] = name[1] == 't';
            else if (GELF_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size > 0)
                map.functions.emplace_back(address, static_cast<std::uint32_t>(sym.st_size));
        }
    }
    std::sort(map.functions.begin(), map.functions.end());
    map.functions.erase(std::unique(map.functions.begin(), map.functions.end()),
                        map.functions.end());
    return map;
}

}  // namespace

void Coverage::read_code(const Image& image) {
    const auto [functions, mapping] = read_symbols(image.path());
    csh h;
    if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK)
        throw Error("coverage: cannot open a Thumb disassembler");
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    const std::vector<std::uint8_t>& flash = image.flash();
    bool first = true;
    for (const auto& [address, size] : functions) {
        if (address + size > FLASH_BASE + FLASH_SIZE) continue;
        if (first || address < code_begin_) code_begin_ = address;
        code_end_ = std::max(code_end_, address + size);
        first = false;
        // The function's code runs: from its start to the next data mark, and from each
        // code mark after it, in one pass each so that IT blocks are followed.
        std::uint32_t from = address;
        const std::uint32_t end = address + size;
        while (from < end) {
            std::uint32_t to = end;
            auto next = mapping.upper_bound(from);
            for (auto it = next; it != mapping.end() && it->first < end; ++it)
                if (!it->second) {
                    to = it->first;
                    break;
                }
            cs_insn* insn = nullptr;
            const std::size_t count =
                cs_disasm(h, flash.data() + (from - FLASH_BASE), to - from, from, 0, &insn);
            for (std::size_t i = 0; i < count; ++i) {
                const cs_insn& in = insn[i];
                const auto at = static_cast<std::uint32_t>(in.address);
                const std::uint32_t slot = (at - FLASH_BASE) >> 1;
                insn_ends_[slot] = at + in.size;
                const cs_arm& arm = in.detail->arm;
                Branch b{.address = at, .kind = 0, .reg = 0};
                if (in.id == ARM_INS_CBZ || in.id == ARM_INS_CBNZ) {
                    b.kind = in.id == ARM_INS_CBZ ? CBZ : CBNZ;
                    b.reg = static_cast<std::uint8_t>(core_register(arm.operands[0].reg));
                } else if (in.id != ARM_INS_IT && arm.cc != ARM_CC_INVALID && arm.cc != ARM_CC_AL) {
                    b.kind = static_cast<std::uint8_t>(arm.cc);
                } else {
                    continue;
                }
                branch_at_[slot] = static_cast<std::int32_t>(branches_.size());
                branches_.push_back(b);
            }
            cs_free(insn, count);
            // Resume at the next code mark after the data.
            std::uint32_t resume = end;
            for (auto it = mapping.upper_bound(to); it != mapping.end() && it->first < end; ++it)
                if (it->second) {
                    resume = it->first;
                    break;
                }
            if (to == end) break;
            from = resume;
        }
        functions_.push_back({.name = {}, .address = address, .file = 0, .line = 0});
    }
    cs_close(&h);
    // Names as the code gives them (demangled), from the image's own symbol list.
    for (Function& f : functions_)
        if (const Symbol* s = image.function_at(f.address); s && s->address == f.address)
            f.name = s->name;
    std::erase_if(functions_, [](const Function& f) { return f.name.empty(); });
}

void Coverage::read_lines(const Image& image) {
    const int fd = ::open(image.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("coverage: cannot open " + image.path());
    Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (!dwarf) {
        ::close(fd);
        throw Error("coverage: " + image.path() + " has no debug information (stripped?)");
    }
    std::map<std::string, unsigned> file_index;
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        std::size_t n = 0;
        if (dwarf_offdie(dwarf, offset + header, &cu) && dwarf_getsrclines(&cu, &lines, &n) == 0) {
            for (std::size_t i = 0; i + 1 < n; ++i) {
                Dwarf_Line* l = dwarf_onesrcline(lines, i);
                Dwarf_Line* following = dwarf_onesrcline(lines, i + 1);
                bool end_sequence = false;
                dwarf_lineendsequence(l, &end_sequence);
                if (end_sequence) continue;
                Dwarf_Addr a = 0, b = 0;
                int line = 0;
                dwarf_lineaddr(l, &a);
                dwarf_lineaddr(following, &b);
                dwarf_lineno(l, &line);
                const char* src = dwarf_linesrc(l, nullptr, nullptr);
                if (line <= 0 || !src || b <= a) continue;
                const std::string path = std::filesystem::path(src).lexically_normal().string();
                auto [it, added] = file_index.emplace(path, static_cast<unsigned>(files_.size()));
                if (added) files_.push_back(path);
                rows_.push_back({.address = static_cast<std::uint32_t>(a),
                                 .end = static_cast<std::uint32_t>(b),
                                 .file = it->second,
                                 .line = static_cast<unsigned>(line)});
            }
        }
        offset = next;
    }
    // Where each function is declared: its DIE's file and line (following the DIE that
    // declares it, or the one it was inlined from), by its entry address.
    std::map<std::uint32_t, std::pair<unsigned, unsigned>> declared;
    std::vector<Dwarf_Die> stack;
    offset = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu, child;
        if (dwarf_offdie(dwarf, offset + header, &cu) && dwarf_child(&cu, &child) == 0)
            stack.push_back(child);
        while (!stack.empty()) {
            Dwarf_Die die = stack.back();
            stack.pop_back();
            Dwarf_Die sibling;
            if (dwarf_siblingof(&die, &sibling) == 0) stack.push_back(sibling);
            const int tag = dwarf_tag(&die);
            Dwarf_Die inner;
            if ((tag == DW_TAG_namespace || tag == DW_TAG_structure_type ||
                 tag == DW_TAG_class_type) &&
                dwarf_child(&die, &inner) == 0)
                stack.push_back(inner);
            Dwarf_Addr low = 0;
            int line = 0;
            if (tag != DW_TAG_subprogram || dwarf_lowpc(&die, &low) != 0 ||
                dwarf_decl_line(&die, &line) != 0)
                continue;
            const char* src = dwarf_decl_file(&die);
            if (!src || line <= 0) continue;
            const std::string path = std::filesystem::path(src).lexically_normal().string();
            auto [it, added] = file_index.emplace(path, static_cast<unsigned>(files_.size()));
            if (added) files_.push_back(path);
            declared[static_cast<std::uint32_t>(low & ~1u)] = {it->second,
                                                               static_cast<unsigned>(line)};
        }
        offset = next;
    }
    dwarf_end(dwarf);
    ::close(fd);
    if (rows_.empty()) throw Error("coverage: " + image.path() + " has no line table");
    std::sort(rows_.begin(), rows_.end(),
              [](const LineRow& x, const LineRow& y) { return x.address < y.address; });
    // A function's line: where it is declared, or else the row of its first instruction.
    for (Function& f : functions_) {
        if (auto d = declared.find(f.address); d != declared.end()) {
            f.file = d->second.first;
            f.line = d->second.second;
            continue;
        }
        auto it = std::upper_bound(rows_.begin(), rows_.end(), f.address,
                                   [](std::uint32_t a, const LineRow& r) { return a < r.address; });
        if (it == rows_.begin()) continue;
        --it;
        if (f.address < it->end) {
            f.file = it->file;
            f.line = it->line;
        }
    }
}

void Coverage::write_lcov(std::ostream& out, const std::string& test_name,
                          const std::string& source_root) const {
    struct FileRecord {
        std::map<unsigned, std::uint64_t> lines;  // line: count
        std::vector<const Function*> functions;
        // line: the branches on it, in address order
        std::map<unsigned, std::vector<const Branch*>> branches;
        std::map<unsigned, bool> branch_line_run;  // line: its branches' instructions ran
    };
    std::map<unsigned, FileRecord> records;
    auto row_of = [&](std::uint32_t address) -> const LineRow* {
        auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                                   [](std::uint32_t a, const LineRow& r) { return a < r.address; });
        if (it == rows_.begin()) return nullptr;
        --it;
        return address < it->end ? &*it : nullptr;
    };
    for (const LineRow& r : rows_) {
        // A row covers code only where an instruction of the image starts in it.
        std::uint64_t runs = 0;
        bool code = false;
        for (std::uint32_t a = r.address; a < r.end; a += 2) {
            const std::uint32_t slot = (a - FLASH_BASE) >> 1;
            if (a < FLASH_BASE || slot >= insn_ends_.size() || insn_ends_[slot] == 0) continue;
            if (!code) runs = counts_[slot];
            code = true;
            break;
        }
        if (!code) continue;
        std::uint64_t& line = records[r.file].lines[r.line];
        line = std::max(line, runs);
    }
    for (const Function& f : functions_)
        if (f.line) records[f.file].functions.push_back(&f);
    for (const Branch& b : branches_)
        if (const LineRow* r = row_of(b.address)) records[r->file].branches[r->line].push_back(&b);

    for (const auto& [file, rec] : records) {
        const std::string& path = files_[file];
        if (!source_root.empty() && path.rfind(source_root, 0) != 0) continue;
        // The toolchain's own sources (libgcc, newlib) are not on this machine to report.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        out << "TN:" << test_name << "\nSF:" << path << "\n";
        unsigned fn_hit = 0;
        for (const Function* f : rec.functions) out << "FN:" << f->line << "," << f->name << "\n";
        for (const Function* f : rec.functions) {
            const std::uint64_t n = count(f->address);
            fn_hit += n > 0;
            out << "FNDA:" << n << "," << f->name << "\n";
        }
        out << "FNF:" << rec.functions.size() << "\nFNH:" << fn_hit << "\n";
        unsigned br_found = 0, br_hit = 0;
        for (const auto& [line, list] : rec.branches) {
            unsigned block = 0;
            for (const Branch* b : list) {
                const bool ran = count(b->address) > 0;
                for (int side = 0; side < 2; ++side) {
                    const std::uint64_t n = side == 0 ? b->taken : b->not_taken;
                    out << "BRDA:" << line << "," << block << "," << side << ",";
                    if (ran)
                        out << n;
                    else
                        out << "-";
                    out << "\n";
                    ++br_found;
                    br_hit += n > 0;
                }
                ++block;
            }
        }
        out << "BRF:" << br_found << "\nBRH:" << br_hit << "\n";
        unsigned lines_hit = 0;
        for (const auto& [line, n] : rec.lines) {
            out << "DA:" << line << "," << n << "\n";
            lines_hit += n > 0;
        }
        out << "LF:" << rec.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
    }
}

}  // namespace bench
