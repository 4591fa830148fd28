#include "bench/image.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "bench/debug_info.hpp"

namespace bench {

namespace {

std::string demangle(const char* raw) {
    if (std::strncmp(raw, "_Z", 2) != 0) return raw;
    int status = 0;
    char* out = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status != 0 || !out) return raw;
    std::string s(out);
    std::free(out);
    return s;
}

// "long lcd_printf<>(char const*) [clone .isra.0]" -> "lcd_printf<>";
// "(anonymous namespace)::WINDOW_BY_MODE" stays as it is.
std::string strip_signature(std::string s) {
    const std::string anon = "(anonymous namespace)";
    const std::string mark = "\x01";
    for (std::size_t p; (p = s.find(anon)) != std::string::npos;) s.replace(p, anon.size(), mark);
    if (std::size_t p = s.find(" [clone"); p != std::string::npos) s.erase(p);
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<')
            ++depth;
        else if (s[i] == '>')
            --depth;
        else if (s[i] == '(' && depth == 0) {
            s.erase(i);
            break;
        }
    }
    // A template function's demangled name starts with its return type.
    depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<')
            ++depth;
        else if (s[i] == '>')
            --depth;
        else if (s[i] == ' ' && depth == 0)
            start = i + 1;
    }
    s = s.substr(start);
    for (std::size_t p; (p = s.find(mark)) != std::string::npos;) s.replace(p, 1, anon);
    return s;
}

std::string unqualified(const std::string& name) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<')
            ++depth;
        else if (name[i] == '>')
            --depth;
        else if (name[i] == ':' && name[i + 1] == ':' && depth == 0)
            start = i + 2;
    }
    std::string base = name.substr(start);
    if (std::size_t p = base.find('<'); p != std::string::npos) base.erase(p);
    return base;
}

struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;
    ~ElfFile() {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

// The file's size, against which every offset the headers give is checked.
struct FileBounds {
    const std::string& path;
    std::uint64_t size;

    void check(const char* what, std::uint64_t offset, std::uint64_t length) const {
        if (offset <= size && length <= size - offset) return;
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      ": truncated or damaged: %s (bytes %llu..%llu) lies beyond the file's "
                      "%llu bytes",
                      what, static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(offset) + length,
                      static_cast<unsigned long long>(size));
        throw Error(path + buf);
    }
};

// What a programmer writes into flash: each loadable segment's file bytes, at its
// physical (load) address. The .bss and the stack reserve have none. Gives the flash in
// use: to the end of the last segment, alignment gaps included.
std::uint32_t load_flash(const ElfFile& f, const FileBounds& file,
                         std::vector<std::uint8_t>& flash) {
    const std::string& path = file.path;
    std::size_t count = 0;
    if (elf_getphdrnum(f.elf, &count) != 0) throw Error(path + ": no program headers");
    std::uint32_t used = 0;
    bool loaded = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;  // flash ranges loaded
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(f.elf, int(i), &ph) || ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_paddr < FLASH_BASE || ph.p_filesz > FLASH_SIZE ||
            ph.p_paddr - FLASH_BASE > FLASH_SIZE - ph.p_filesz) {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "%s: a segment of %llu bytes loads at 0x%08llX, outside the flash",
                          path.c_str(), static_cast<unsigned long long>(ph.p_filesz),
                          static_cast<unsigned long long>(ph.p_paddr));
            throw Error(buf);
        }
        file.check("a segment", ph.p_offset, ph.p_filesz);
        std::uint64_t from = ph.p_paddr, to = ph.p_paddr + ph.p_filesz;
        for (auto [a, b] : placed)
            if (from < b && a < to) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s: two segments load into flash at 0x%08llX",
                              path.c_str(), static_cast<unsigned long long>(std::max(a, from)));
                throw Error(buf);
            }
        placed.emplace_back(from, to);
        if (pread(f.fd, flash.data() + (ph.p_paddr - FLASH_BASE), ph.p_filesz,
                  static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(ph.p_filesz))
            throw Error(path + ": short read of a segment");
        loaded = true;
        used = std::max(used, static_cast<std::uint32_t>(to - FLASH_BASE));
    }
    if (!loaded) throw Error(path + ": nothing to load into flash");
    return used;
}

}  // namespace

Image::Image(const std::string& path) : path_(path), flash_(FLASH_SIZE, 0xFF) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw Error("libelf: " + std::string(elf_errmsg(-1)));
    ElfFile f;
    f.fd = open(path.c_str(), O_RDONLY);
    if (f.fd < 0) throw Error(path + ": " + std::strerror(errno));
    f.elf = elf_begin(f.fd, ELF_C_READ, nullptr);
    if (!f.elf || elf_kind(f.elf) != ELF_K_ELF) throw Error(path + ": not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(f.elf, &eh) || eh.e_machine != EM_ARM || gelf_getclass(f.elf) != ELFCLASS32)
        throw Error(path + ": not a 32-bit ARM image");

    // A file cut short (a copy interrupted, a download half done) keeps its headers but
    // loses what they point to: every table, segment and section must lie in the file.
    struct stat st {};
    if (fstat(f.fd, &st) != 0) throw Error(path + ": " + std::strerror(errno));
    const FileBounds file{path, static_cast<std::uint64_t>(st.st_size)};
    const std::uint64_t ph_size = std::uint64_t(eh.e_phnum) * eh.e_phentsize;
    const std::uint64_t sh_size = std::uint64_t(eh.e_shnum) * eh.e_shentsize;
    file.check("the program header table", eh.e_phoff, ph_size);
    if (eh.e_shoff != 0) file.check("the section header table", eh.e_shoff, sh_size);

    sizes_.flash = load_flash(f, file, flash_);

    // Sections: the sizes a size report gives.
    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(f.elf, &shstrndx) != 0) shstrndx = 0;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(f.elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) continue;
        if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL)
            file.check("a section", sh.sh_offset, sh.sh_size);
        const char* name = elf_strptr(f.elf, shstrndx, sh.sh_name);
        if (name && std::strcmp(name, ".data") == 0) sizes_.data = std::uint32_t(sh.sh_size);
        if (name && std::strcmp(name, ".bss") == 0) sizes_.bss = std::uint32_t(sh.sh_size);

        if (sh.sh_type != SHT_SYMTAB) continue;
        has_symbols_ = true;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) continue;
        std::size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (std::size_t i = 0; i < n; ++i) {
            GElf_Sym s;
            if (!gelf_getsym(data, int(i), &s)) continue;
            int type = GELF_ST_TYPE(s.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            const char* raw = elf_strptr(f.elf, sh.sh_link, s.st_name);
            if (!raw || !*raw || s.st_shndx == SHN_UNDEF) continue;
            if (raw[0] == '$') continue;  // mapping symbols ($t, $d)
            Symbol sym;
            sym.raw = raw;
            sym.name = strip_signature(demangle(raw));
            sym.base = unqualified(sym.name);
            sym.function = type == STT_FUNC;
            sym.address = static_cast<std::uint32_t>(s.st_value) & (sym.function ? ~1u : ~0u);
            sym.size = static_cast<std::uint32_t>(s.st_size);
            sym.local = GELF_ST_BIND(s.st_info) == STB_LOCAL;
            symbols_.push_back(std::move(sym));
        }
    }

    const Symbol* ebss = find_symbol("_ebss", false);
    static_end_ = ebss ? ebss->address : SRAM_BASE + sizes_.data + sizes_.bss;
    const Symbol* estack = find_symbol("_estack", false);
    std::uint32_t top = estack ? estack->address : initial_sp();
    sizes_.static_ram = sizes_.data + sizes_.bss;
    sizes_.ram_region = top - SRAM_BASE;
    sizes_.stack_room =
        sizes_.ram_region > sizes_.static_ram ? sizes_.ram_region - sizes_.static_ram : 0;

    debug_ = std::make_unique<DebugInfo>(path);
}

bool Image::has_debug_info() const {
    return debug_ && debug_->dwarf;
}

Image::~Image() = default;

std::uint32_t Image::flash_word(std::uint32_t address) const {
    std::uint32_t off = address - FLASH_BASE;
    if (off > FLASH_SIZE - 4) return 0xFFFF'FFFF;
    std::uint32_t w;
    std::memcpy(&w, flash_.data() + off, 4);
    return w;
}

const Symbol* Image::find_symbol(std::string_view name, bool function) const {
    auto kind_ok = [&](const Symbol& s) { return s.function == function; };
    for (const Symbol& s : symbols_)
        if (kind_ok(s) && (s.name == name || s.raw == name)) return &s;
    const Symbol* found = nullptr;
    for (const Symbol& s : symbols_) {
        if (!kind_ok(s) || s.base != name) continue;
        if (found && found->address != s.address) return nullptr;  // ambiguous
        found = &s;
    }
    return found;
}

const Symbol& Image::symbol(std::string_view name, bool function) const {
    if (const Symbol* s = find_symbol(name, function)) return *s;
    std::string candidates;
    for (const Symbol& s : symbols_)
        if (s.function == function && s.base == name) candidates += " " + s.name;
    const char* what = function ? "function" : "variable";
    if (!candidates.empty())
        throw Error(std::string(name) + " is ambiguous: the image has" + candidates +
                    "; write the qualified name");
    if (!has_symbols_)
        throw Error("the image has no symbol table (it was stripped), so no " + std::string(what) +
                    " can be found by name: use the unstripped ELF for " + std::string(name));
    throw Error("the image has no " + std::string(what) + " named " + std::string(name));
}

const Symbol* Image::function_at(std::uint32_t address) const {
    for (const Symbol& s : symbols_)
        if (s.function && address - s.address < std::max<std::uint32_t>(s.size, 1)) return &s;
    return nullptr;
}

}  // namespace bench
