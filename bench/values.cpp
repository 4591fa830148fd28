#include "bench/values.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

namespace {

std::uint64_t raw(const Variable& v, const std::uint8_t* bytes) {
    std::uint64_t r = 0;
    std::memcpy(&r, bytes, v.size);  // the core is little-endian, as is the host
    return r;
}

bool is_small(const Variable& v) {
    return v.size >= 1 && v.size <= 8;
}

}  // namespace

std::string hex_bytes(const std::uint8_t* bytes, std::uint32_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (std::uint32_t i = 0; i < size; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

bool integer_value(const Variable& v, const std::uint8_t* bytes, std::int64_t& out) {
    if (!is_small(v) || v.kind == Variable::Kind::Float) return false;
    std::uint64_t r = raw(v, bytes);
    if (v.kind == Variable::Kind::Signed && v.size < 8) {
        std::uint64_t sign = 1ull << (8 * v.size - 1);
        r = (r ^ sign) - sign;
    }
    out = static_cast<std::int64_t>(r);
    return true;
}

nlohmann::json decode_value(const Variable& v, const std::uint8_t* bytes) {
    std::uint64_t r = raw(v, bytes);
    switch (v.kind) {
        case Variable::Kind::Bool:
            return r != 0;
        case Variable::Kind::Float:
            if (v.size == 4) {
                float f;
                std::memcpy(&f, bytes, 4);
                return f;
            }
            if (v.size == 8) {
                double d;
                std::memcpy(&d, bytes, 8);
                return d;
            }
            return r;
        case Variable::Kind::Signed: {
            std::int64_t s = 0;
            integer_value(v, bytes, s);
            return s;
        }
        default:
            return r;
    }
}

std::vector<std::uint8_t> encode_value(const Image& image, const Variable& v,
                                       std::string_view text_view) {
    std::string text(text_view);
    auto bad = [&](const std::string& why) { return Error(v.expr + ": " + why); };
    if (!is_small(v))
        throw bad("it is " + std::to_string(v.size) + " bytes: poke a field or an element");
    std::vector<std::uint8_t> out(v.size);
    unsigned bits = 8 * v.size;

    if (v.kind == Variable::Kind::Float) {
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(text.c_str(), &end);
        if (text.empty() || *end || errno) throw bad(text + " is not a number");
        if (v.size == 4) {
            float f = static_cast<float>(d);
            std::memcpy(out.data(), &f, 4);
        } else {
            std::memcpy(out.data(), &d, 8);
        }
        return out;
    }

    std::uint64_t value = 0;
    bool negative = false;
    if (text == "true" || text == "false") {
        value = text == "true";
    } else if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                 text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        std::string digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
        char* end = nullptr;
        errno = 0;
        // Decimal, or hexadecimal with 0x: a leading zero does not make it octal.
        bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        value = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
        if (digits.empty() || *end || errno || !std::isdigit(static_cast<unsigned char>(digits[0])))
            throw bad(text + " is not a number");
    } else {
        const Symbol* s = image.find_symbol(text, true);
        if (!s) s = image.find_symbol(text, false);
        if (!s) throw bad(text + " is neither a number nor a name the image has");
        value = s->value();
    }

    if (v.kind == Variable::Kind::Signed) {
        std::uint64_t limit = bits == 64 ? (1ull << 63) : (1ull << (bits - 1));
        if ((!negative && value > limit - 1) || (negative && value > limit))
            throw bad(text + " does not fit a signed " + std::to_string(v.size) + "-byte variable");
        if (negative) value = ~value + 1;
    } else {
        if (negative && value != 0) throw bad(text + " is negative: the variable is unsigned");
        if (bits < 64 && value >> bits)
            throw bad(text + " does not fit " + std::to_string(v.size) + " bytes");
    }
    std::memcpy(out.data(), &value, v.size);
    return out;
}

}  // namespace bench
