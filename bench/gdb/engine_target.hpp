// The image engine as a debugger's target: the core's registers, the board's memory (a
// peripheral read by the debugger has no side effect), breakpoints and watchpoints by
// emulator hooks, stepping and running with board time standing still in between.
//
// Stepping: `stepi` runs one instruction of the code that is current, and takes no
// interrupt on the way (one that falls due waits for the next continue), as QEMU steps
// with interrupts masked. Stepping a WFI lets the core sleep until the next interrupt and
// stops at the first instruction of its handler. Entry to a handler runs two instructions
// of the engine's own (in a reserved page); the target steps through them, so that the
// debugger never stops there.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "bench/engine.hpp"
#include "bench/gdb/target.hpp"

namespace bench::gdb {

class EngineTarget : public Target {
  public:
    // `monitor` carries out a monitor command (a scenario step), its output to `out`.
    using Monitor = std::function<bool(const std::string& command, std::string& out)>;
    EngineTarget(Engine& engine, Monitor monitor);
    ~EngineTarget() override;

    std::optional<std::uint32_t> read_register(unsigned n) override;
    bool write_register(unsigned n, std::uint32_t value) override;
    std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) override;
    bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) override;
    bool erase_flash(std::uint32_t address, std::uint32_t size) override;
    bool set_breakpoint(std::uint32_t address, bool on) override;
    bool set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t size, bool on) override;
    Stop step() override;
    Stop resume(const std::function<bool()>& interrupted) override;
    bool monitor(const std::string& command, std::string& out) override;
    std::string memory_map() const override;
    void attach() override;
    void detach() override;
    // While running: simulated seconds per real second; 0 runs flat out.
    void set_speed(double speed) { speed_ = speed; }

  private:
    struct WatchPoint {
        Watch kind;
        std::uint32_t address, size;
    };
    static void on_code(::uc_struct*, std::uint64_t address, std::uint32_t, void* self);
    static void on_breakpoint(::uc_struct*, std::uint64_t address, std::uint32_t, void* self);
    static void on_access(::uc_struct*, int type, std::uint64_t address, int size, std::int64_t,
                          void* self);
    bool can_run() const;
    void clear();  // every breakpoint and watchpoint goes
    void step_once();
    void settle();
    void update_hooks();
    Stop stop_now();

    Engine& engine_;
    Monitor monitor_;
    std::map<std::uint32_t, std::size_t> breakpoints_;  // address -> emulator hook
    std::vector<WatchPoint> watchpoints_;
    std::optional<std::size_t> code_hook_, access_hook_;
    bool stepping_ = false;
    int step_seen_ = 0;
    std::optional<Stop> watch_hit_;
    double speed_ = 0;
};

}  // namespace bench::gdb
