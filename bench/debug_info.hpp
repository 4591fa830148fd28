// The image's debug information (DWARF, through elfutils' libdw): the type of each
// variable, found by the address the symbol table gives it, so that a field of a record or
// an element of an array can be found by name.
#pragma once
#include <elfutils/libdw.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "bench/image.hpp"

namespace bench {

struct Image::DebugInfo {
    explicit DebugInfo(const std::string& path);
    ~DebugInfo();
    DebugInfo(const DebugInfo&) = delete;
    DebugInfo& operator=(const DebugInfo&) = delete;

    // The variable's DIE, by the address of its storage or else (a constant the compiler
    // describes by its value) by its name and size; false if the image has none.
    bool variable_at(std::uint32_t address, Dwarf_Die& die);
    bool variable_named(const std::string& name, std::uint32_t size, Dwarf_Die& die);

    int fd = -1;
    Dwarf* dwarf = nullptr;
    std::unordered_map<std::uint32_t, Dwarf_Off> variables;
    std::unordered_multimap<std::string, Dwarf_Off> by_name;
};

}  // namespace bench
