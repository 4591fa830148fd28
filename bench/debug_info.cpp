#include "bench/debug_info.hpp"

#include <dwarf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace bench {

namespace {

void index_dies(Dwarf_Die* parent, std::unordered_map<std::uint32_t, Dwarf_Off>& out,
                std::unordered_multimap<std::string, Dwarf_Off>& by_name) {
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
        int tag = dwarf_tag(&child);
        if (tag == DW_TAG_variable) {
            Dwarf_Attribute loc;
            Dwarf_Op* ops = nullptr;
            std::size_t n = 0;
            if (dwarf_attr(&child, DW_AT_location, &loc) &&
                dwarf_getlocation(&loc, &ops, &n) == 0 && n == 1 && ops[0].atom == DW_OP_addr)
                out.emplace(static_cast<std::uint32_t>(ops[0].number), dwarf_dieoffset(&child));
            const char* name = dwarf_diename(&child);
            if (name && dwarf_hasattr_integrate(&child, DW_AT_type))
                by_name.emplace(name, dwarf_dieoffset(&child));
        }
        // Function-local statics live inside their function's DIE, namespaced ones in
        // their namespace's.
        if (tag == DW_TAG_subprogram || tag == DW_TAG_namespace || tag == DW_TAG_lexical_block ||
            tag == DW_TAG_structure_type || tag == DW_TAG_class_type)
            index_dies(&child, out, by_name);
    } while (dwarf_siblingof(&child, &child) == 0);
}

bool type_of(Dwarf_Die* die, Dwarf_Die& type) {
    Dwarf_Attribute a;
    return dwarf_attr_integrate(die, DW_AT_type, &a) && dwarf_formref_die(&a, &type);
}

// Typedefs and qualifiers say nothing about the layout.
bool peel(Dwarf_Die& die) {
    for (;;) {
        int tag = dwarf_tag(&die);
        if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
            tag != DW_TAG_restrict_type && tag != DW_TAG_atomic_type)
            return true;
        Dwarf_Die next;
        if (!type_of(&die, next)) return false;  // void
        die = next;
    }
}

std::uint64_t udata(Dwarf_Die* die, unsigned name, std::uint64_t fallback) {
    Dwarf_Attribute a;
    Dwarf_Word v;
    if (dwarf_attr_integrate(die, name, &a) && dwarf_formudata(&a, &v) == 0) return v;
    return fallback;
}

std::string type_name(Dwarf_Die* die) {
    const char* n = dwarf_diename(die);
    return n ? n : "the record";
}

// The current step of a path: a type, possibly an array whose leading dimensions are
// still to be indexed.
struct Place {
    Dwarf_Die type;
    std::vector<std::uint64_t> dims;  // remaining dimensions, outermost first
    std::uint32_t offset = 0;
};

std::uint64_t element_size(Place& p) {
    Dwarf_Word s = 0;
    if (dwarf_aggregate_size(&p.type, &s) != 0) throw Error("the debug information gives no size");
    return s;
}

std::uint64_t place_size(Place& p) {
    std::uint64_t s = element_size(p);
    for (std::uint64_t d : p.dims) s *= d;
    return s;
}

// An array type becomes its element type and its dimensions.
void open_array(Place& p) {
    if (!p.dims.empty() || dwarf_tag(&p.type) != DW_TAG_array_type) return;
    Dwarf_Die sub;
    if (dwarf_child(&p.type, &sub) == 0) {
        do {
            if (dwarf_tag(&sub) != DW_TAG_subrange_type) continue;
            std::uint64_t count = udata(&sub, DW_AT_count, 0);
            if (count == 0) count = udata(&sub, DW_AT_upper_bound, std::uint64_t(-1)) + 1;
            p.dims.push_back(count);
        } while (dwarf_siblingof(&sub, &sub) == 0);
    }
    Dwarf_Die elem;
    if (!type_of(&p.type, elem) || !peel(elem)) throw Error("an array of unknown elements");
    p.type = elem;
}

Variable::Kind kind_of(Dwarf_Die type) {
    switch (dwarf_tag(&type)) {
        case DW_TAG_base_type:
            switch (udata(&type, DW_AT_encoding, DW_ATE_unsigned)) {
                case DW_ATE_boolean:
                    return Variable::Kind::Bool;
                case DW_ATE_float:
                    return Variable::Kind::Float;
                case DW_ATE_signed:
                case DW_ATE_signed_char:
                    return Variable::Kind::Signed;
                default:
                    return Variable::Kind::Unsigned;
            }
        case DW_TAG_enumeration_type: {
            Dwarf_Die under;
            if (type_of(&type, under) && peel(under)) return kind_of(under);
            return Variable::Kind::Unsigned;
        }
        case DW_TAG_pointer_type:
        case DW_TAG_reference_type:
        case DW_TAG_rvalue_reference_type:
            return Variable::Kind::Pointer;
        default:
            return Variable::Kind::Record;
    }
}

bool ident_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

Image::DebugInfo::DebugInfo(const std::string& path) {
    fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (!dwarf) return;  // an image without debug information: plain symbols only
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dwarf, off + header, &cu)) index_dies(&cu, variables, by_name);
        off = next;
    }
}

Image::DebugInfo::~DebugInfo() {
    if (dwarf) dwarf_end(dwarf);
    if (fd >= 0) close(fd);
}

bool Image::DebugInfo::variable_at(std::uint32_t address, Dwarf_Die& die) {
    auto it = variables.find(address);
    return it != variables.end() && dwarf_offdie(dwarf, it->second, &die);
}

bool Image::DebugInfo::variable_named(const std::string& name, std::uint32_t size, Dwarf_Die& die) {
    // A declaration and its definition (DW_AT_specification) are two DIEs of one type.
    auto [first, last] = by_name.equal_range(name);
    bool found = false;
    Dwarf_Off type_found = 0;
    for (auto it = first; it != last; ++it) {
        Dwarf_Die d, type;
        Dwarf_Word s = 0;
        if (!dwarf_offdie(dwarf, it->second, &d) || !type_of(&d, type) ||
            dwarf_aggregate_size(&type, &s) != 0 || s != size)
            continue;
        if (found && dwarf_dieoffset(&type) != type_found) return false;  // two variables
        found = true;
        type_found = dwarf_dieoffset(&type);
        die = d;
    }
    return found;
}

Variable Image::resolve(std::string_view expr) const {
    auto bad = [&](const std::string& why) { return Error(std::string(expr) + ": " + why); };
    // The variable's name, possibly qualified (ns::name), then .field and [index] steps.
    std::size_t i = 0;
    auto ident = [&] {
        std::size_t start = i;
        if (i >= expr.size() || !ident_start(expr[i])) throw bad("a name was expected");
        while (i < expr.size() && ident_char(expr[i])) ++i;
        return std::string(expr.substr(start, i - start));
    };
    std::string name = ident();
    while (i + 1 < expr.size() && expr[i] == ':' && expr[i + 1] == ':') {
        i += 2;
        name += "::" + ident();
    }
    const Symbol& sym = symbol(name, false);

    Variable v;
    v.expr = std::string(expr);
    v.address = sym.address;
    Dwarf_Die var;
    bool typed =
        debug_ && debug_->dwarf &&
        (debug_->variable_at(sym.address, var) || debug_->variable_named(sym.base, sym.size, var));
    if (!typed) {
        if (i != expr.size())
            throw bad("the image has no debug information for " + name +
                      " (built without -g, or stripped of it): only whole variables can be read");
        v.size = sym.size;
        v.kind = (v.size == 1 || v.size == 2 || v.size == 4 || v.size == 8)
                     ? Variable::Kind::Unsigned
                     : Variable::Kind::Record;
        return v;
    }

    Place p;
    if (!type_of(&var, p.type) || !peel(p.type)) throw bad("the variable has no type");
    while (i < expr.size()) {
        open_array(p);
        if (expr[i] == '.') {
            ++i;
            std::string field = ident();
            int tag = dwarf_tag(&p.type);
            if (!p.dims.empty() || (tag != DW_TAG_structure_type && tag != DW_TAG_class_type &&
                                    tag != DW_TAG_union_type))
                throw bad("." + field + " asked of something that is not a record");
            Dwarf_Die m;
            bool found = false;
            if (dwarf_child(&p.type, &m) == 0) {
                do {
                    const char* n = dwarf_diename(&m);
                    if (dwarf_tag(&m) == DW_TAG_member && n && field == n) {
                        found = true;
                        break;
                    }
                } while (dwarf_siblingof(&m, &m) == 0);
            }
            if (!found) throw bad(type_name(&p.type) + " has no field named " + field);
            if (dwarf_hasattr(&m, DW_AT_bit_size))
                throw bad(field + " is a bit-field: peek the whole record");
            p.offset += static_cast<std::uint32_t>(udata(&m, DW_AT_data_member_location, 0));
            if (!type_of(&m, p.type) || !peel(p.type)) throw bad(field + " has no type");
        } else if (expr[i] == '[') {
            std::size_t close = expr.find(']', i);
            if (close == std::string_view::npos) throw bad("a ] is missing");
            std::string text(expr.substr(i + 1, close - i - 1));
            char* end = nullptr;
            unsigned long long index = std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || *end || text[0] == '-') throw bad("[" + text + "] is not an index");
            if (p.dims.empty()) throw bad("[" + text + "] asked of something that is not an array");
            if (index >= p.dims.front())
                throw bad("index " + text + " is outside the array's " +
                          std::to_string(p.dims.front()) + " elements");
            p.dims.erase(p.dims.begin());
            p.offset += static_cast<std::uint32_t>(index * place_size(p));
            i = close + 1;
        } else {
            throw bad("unexpected '" + std::string(1, expr[i]) + "'");
        }
    }
    open_array(p);
    v.address += p.offset;
    v.size = static_cast<std::uint32_t>(place_size(p));
    v.kind = p.dims.empty() ? kind_of(p.type) : Variable::Kind::Record;
    return v;
}

}  // namespace bench
