// Fuzz target: the GDB remote protocol session (packet framing, checksums, escapes, acks,
// every packet kind) fed the input as the bytes a debugger sends, against a small target
// whose memory and registers are plain arrays. It must answer or refuse each packet and
// end when the bytes do, whatever they are.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/gdb/session.hpp"

namespace {

using namespace bench::gdb;

class Bytes : public Channel {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int get(bool) override { return at_ < size_ ? data_[at_++] : CLOSED; }
    void put(std::string_view bytes) override { sent_ += bytes.size(); }

  private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0, sent_ = 0;
};

// 64 KB of flash at 0x08000000 and 20 KB of RAM at 0x20000000; nothing else answers.
class Fake : public Target {
  public:
    std::optional<std::uint32_t> read_register(unsigned n) override {
        if (n >= REG_COUNT) return std::nullopt;
        return regs_[n];
    }
    bool write_register(unsigned n, std::uint32_t value) override {
        if (n >= REG_COUNT) return false;
        regs_[n] = value;
        return true;
    }
    std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) override {
        std::size_t n = 0;
        while (n < size && byte(address + std::uint32_t(n))) {
            out[n] = *byte(address + std::uint32_t(n));
            ++n;
        }
        return n;
    }
    bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i)
            if (!byte(address + std::uint32_t(i)) || address + i < RAM) return false;
        for (std::size_t i = 0; i < size; ++i) *byte(address + std::uint32_t(i)) = data[i];
        return true;
    }
    bool set_breakpoint(std::uint32_t address, bool) override { return byte(address) != nullptr; }
    bool set_watchpoint(Watch, std::uint32_t address, std::uint32_t, bool) override {
        return byte(address) != nullptr;
    }
    Stop step() override {
        regs_[PC] += 2;
        return {};
    }
    Stop resume(const std::function<bool()>& interrupted) override {
        // Long enough to look for the debugger's interrupt a few times, as a run would.
        for (int i = 0; i < 4; ++i)
            if (interrupted()) return {Stop::Kind::Interrupt};
        return {};
    }
    bool monitor(const std::string& command, std::string& out) override {
        out = "monitor: " + command.substr(0, 64) + "\n";
        return command.size() % 2 == 0;
    }
    std::string memory_map() const override {
        return "<memory-map><memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"
               "<property name=\"blocksize\">0x400</property></memory>"
               "<memory type=\"ram\" start=\"0x20000000\" length=\"0x5000\"/></memory-map>";
    }

  private:
    static constexpr std::uint32_t FLASH = 0x0800'0000, RAM = 0x2000'0000;
    std::uint8_t* byte(std::uint32_t a) {
        if (a - FLASH < flash_.size()) return &flash_[a - FLASH];
        if (a - RAM < ram_.size()) return &ram_[a - RAM];
        return nullptr;
    }
    std::array<std::uint32_t, REG_COUNT> regs_{};
    std::array<std::uint8_t, 64 * 1024> flash_{};
    std::array<std::uint8_t, 20 * 1024> ram_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fake target;  // state carried over between inputs, as between debugger sessions
    Bytes channel(data, size);
    Session session(target, channel);
    session.serve();
    return 0;
}
