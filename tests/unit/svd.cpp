#include "svd.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <stdexcept>

namespace svd {

namespace {

const xmlNode* child(const xmlNode* node, const char* name) {
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) return c;
    return nullptr;
}

std::optional<std::string> text(const xmlNode* node, const char* name) {
    const xmlNode* c = child(node, name);
    if (!c) return std::nullopt;
    xmlChar* content = xmlNodeGetContent(c);
    std::string s(reinterpret_cast<const char*>(content));
    xmlFree(content);
    const auto first = s.find_first_not_of(" \t\r\n");
    const auto last = s.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

std::optional<std::uint32_t> number(const xmlNode* node, const char* name) {
    auto s = text(node, name);
    if (!s) return std::nullopt;
    return static_cast<std::uint32_t>(std::strtoul(s->c_str(), nullptr, 0));
}

std::optional<Access> access_of(const xmlNode* node) {
    auto s = text(node, "access");
    if (!s) return std::nullopt;
    if (*s == "read-only") return Access::ReadOnly;
    if (*s == "write-only") return Access::WriteOnly;
    return Access::ReadWrite;  // read-write, writeOnce, read-writeOnce
}

// What a register inherits from its peripheral and the device when it does not say.
struct Defaults {
    unsigned size = 32;
    Access access = Access::ReadWrite;
    std::uint32_t reset = 0, reset_mask = 0xFFFF'FFFFu;
    Defaults under(const xmlNode* node) const {
        Defaults d = *this;
        if (auto v = number(node, "size")) d.size = *v;
        if (auto v = access_of(node)) d.access = *v;
        if (auto v = number(node, "resetValue")) d.reset = *v;
        if (auto v = number(node, "resetMask")) d.reset_mask = *v;
        return d;
    }
};

Register read_register(const xmlNode* node, const Defaults& outer) {
    const Defaults d = outer.under(node);
    Register r;
    r.name = text(node, "name").value_or("");
    r.offset = number(node, "addressOffset").value_or(0);
    r.size = d.size;
    r.access = d.access;
    r.reset = d.reset;
    r.reset_mask = d.reset_mask;
    for (const xmlNode* f = child(child(node, "fields"), "field"); f; f = f->next) {
        if (f->type != XML_ELEMENT_NODE) continue;
        Field field;
        field.name = text(f, "name").value_or("");
        field.offset = number(f, "bitOffset").value_or(0);
        field.width = number(f, "bitWidth").value_or(1);
        field.access = access_of(f).value_or(r.access);
        r.fields.push_back(field);
    }
    return r;
}

}  // namespace

std::uint32_t Register::field_bits() const {
    std::uint32_t bits = 0;
    for (const Field& f : fields) bits |= f.mask();
    return bits;
}

std::uint32_t Register::field_bits(Access a) const {
    std::uint32_t bits = 0;
    for (const Field& f : fields)
        if (f.access == a) bits |= f.mask();
    return bits;
}

std::uint32_t Register::writable_bits() const {
    return field_bits(Access::ReadWrite) | field_bits(Access::WriteOnly);
}

const Register* Peripheral::find(const std::string& reg) const {
    for (const Register& r : registers)
        if (r.name == reg) return &r;
    for (const Register& r : registers)
        if (r.name.rfind(reg + "_", 0) == 0) return &r;
    return nullptr;
}

Device load(const std::string& path) {
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (!doc) throw std::runtime_error("cannot read " + path);
    const xmlNode* root = xmlDocGetRootElement(doc);
    const Defaults device_defaults = Defaults{}.under(root);
    Device device;
    std::map<std::string, std::string> derived;  // peripheral -> the one it derives from
    for (const xmlNode* p = child(child(root, "peripherals"), "peripheral"); p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE) continue;
        Peripheral per;
        per.name = text(p, "name").value_or("");
        per.base = number(p, "baseAddress").value_or(0);
        const Defaults d = device_defaults.under(p);
        for (const xmlNode* r = child(child(p, "registers"), "register"); r; r = r->next)
            if (r->type == XML_ELEMENT_NODE) per.registers.push_back(read_register(r, d));
        if (xmlChar* from = xmlGetProp(p, BAD_CAST "derivedFrom")) {
            derived[per.name] = reinterpret_cast<const char*>(from);
            xmlFree(from);
        }
        device[per.name] = std::move(per);
    }
    xmlFreeDoc(doc);
    for (const auto& [name, from] : derived) {
        Peripheral& p = device[name];
        if (p.registers.empty()) p.registers = device.at(from).registers;
    }
    return device;
}

std::optional<std::pair<const Peripheral*, const Register*>> lookup(const Device& device,
                                                                    const std::string& name) {
    for (std::size_t u = name.find('_'); u != std::string::npos; u = name.find('_', u + 1)) {
        auto p = device.find(name.substr(0, u));
        if (p == device.end()) continue;
        if (const Register* r = p->second.find(name.substr(u + 1)))
            return std::make_pair(&p->second, r);
    }
    return std::nullopt;
}

}  // namespace svd
