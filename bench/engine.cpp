#include "bench/engine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "bench/coverage.hpp"
#include "bench/cycles.hpp"
#include "bench/values.hpp"

namespace bench {

using sim::Cycles;
using sim::NEVER;
using Clock = std::chrono::steady_clock;

namespace {

// The engine's own code, in a reserved page of the address map: exception entry runs
// through `clrex; bx r12` (the core clears the exclusive monitor on entry, which Unicorn
// does not), and call() makes a function return to a trap.
constexpr std::uint32_t STUB_BASE = 0x1FFE'0000;
constexpr std::uint32_t STUB_ENTRY = STUB_BASE;
constexpr std::uint32_t STUB_TRAP = STUB_BASE + 0x10;
constexpr std::uint8_t STUB_CODE[] = {
    0xBF, 0xF3, 0x2F, 0x8F,  // clrex
    0x60, 0x47,              // bx r12
};
constexpr std::uint8_t TRAP_CODE[] = {0xFE, 0xE7};  // b .
constexpr std::uint32_t PAGE = 0x1000;
constexpr std::uint64_t UNTIL = 0xFFFF'FFFE;  // an address no code reaches

// Free RAM is painted at power-on; the stack's high-water mark is the lowest word changed.
constexpr std::uint32_t PAINT = 0x57AC'C0DE;

constexpr std::uint32_t EXC_RETURN_HANDLER = 0xFFFF'FFF1;
constexpr std::uint32_t EXC_RETURN_THREAD = 0xFFFF'FFF9;
constexpr std::uint32_t XPSR_T = 1u << 24;
constexpr std::uint32_t XPSR_FLAGS = 0xF800'0000u;  // N Z C V Q
constexpr std::uint32_t XPSR_FRAME_ALIGNED = 1u << 9;
constexpr std::uint32_t CCR_STKALIGN = 1u << 9;
constexpr Cycles ENTRY_CYCLES = 12;
constexpr Cycles RETURN_CYCLES = 12;
constexpr Cycles CLOCK_CHECK = sim::ms(5);  // how often a run with a deadline looks at the clock

// QEMU's exception numbers, as Unicorn's interrupt hook gives them.
constexpr std::uint32_t EXCP_UDEF = 1;
constexpr std::uint32_t EXCP_SWI = 2;
constexpr std::uint32_t EXCP_PREFETCH_ABORT = 3;
constexpr std::uint32_t EXCP_BKPT = 7;
constexpr std::uint32_t EXCP_EXCEPTION_EXIT = 8;

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

struct Engine::Core {
    Core(sim::Board& b, std::shared_ptr<const Image> img);
    ~Core();

    // ---- Unicorn's callbacks --------------------------------------------------------
    static void hook_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
        static_cast<Core*>(self)->on_block(static_cast<std::uint32_t>(address), size);
    }
    static void hook_intr(uc_engine*, std::uint32_t intno, void* self) {
        static_cast<Core*>(self)->on_intr(intno);
    }
    static bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                             std::int64_t, void* self) {
        Core& c = *static_cast<Core*>(self);
        c.bad_type = type;
        c.bad_address = static_cast<std::uint32_t>(address);
        c.bad_size = static_cast<unsigned>(size);
        return false;
    }
    struct Page {
        Core* core;
        std::uint32_t base;
    };
    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* page) {
        Page& p = *static_cast<Page*>(page);
        return p.core->bus_read(p.base + static_cast<std::uint32_t>(offset), size);
    }
    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* page) {
        Page& p = *static_cast<Page*>(page);
        p.core->bus_write(p.base + static_cast<std::uint32_t>(offset), value, size);
    }

    // ---- time and blocks ----------------------------------------------------------------
    void on_block(std::uint32_t address, std::uint32_t size);
    void account_prev(std::uint32_t next_address);
    const BlockCost& cost(std::uint32_t address, std::uint32_t size);
    bool boundary(std::uint32_t address, const BlockCost& b);
    bool sync();
    Cycles next_due_time() const;

    // ---- the bus --------------------------------------------------------------------
    std::uint64_t bus_read(std::uint32_t address, unsigned size);
    void bus_write(std::uint32_t address, std::uint64_t value, unsigned size);
    void bus_error(const char* what, std::uint32_t address, unsigned size);
    void note_refreshes();

    // ---- exceptions -----------------------------------------------------------------
    void on_intr(std::uint32_t intno);
    int masked_priority(int priority);
    unsigned ready_exception();
    bool exception_ready() { return ready_exception() != 0; }
    void enter(unsigned exc);
    void exception_return(std::uint32_t exc_return);
    void take_fault(const std::string& what, std::uint32_t at);
    void lockup(const std::string& why);
    void report(const std::string& what);
    std::size_t handler_for(std::uint32_t vector);

    // ---- running --------------------------------------------------------------------
    void execute(Cycles until);
    RunEnd run(Cycles t, std::optional<Clock::time_point> deadline, bool until_idle);
    void idle_to(Cycles t);
    void core_reset();
    void power_on();
    void power_off();
    void enter_sleep();
    bool idle() const { return state == State::Sleeping && contexts.size() == 1; }

    // ---- memory and profile -----------------------------------------------------------
    std::uint32_t reg(int id) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
    void set_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }
    const std::uint8_t* host(std::uint32_t address, std::uint32_t size) const;
    bool in_sram(std::uint32_t address, std::uint32_t size) const {
        return address >= SRAM_BASE && address - SRAM_BASE <= SRAM_SIZE - size;
    }
    std::uint32_t sram_word(std::uint32_t address) const {
        std::uint32_t w;
        std::memcpy(&w, sram.data() + (address - SRAM_BASE), 4);
        return w;
    }
    void paint(std::uint32_t from, std::uint32_t to);
    std::uint32_t stack_lowest() const;
    void check_stack();
    Profile profile() const;
    void clear_profile();

    sim::Board& board;
    std::shared_ptr<const Image> image;
    uc_engine* uc = nullptr;
    CycleModel model;
    std::vector<std::uint8_t> flash, sram, stub;
    std::deque<Page> pages;
    std::vector<BlockCost> flash_costs;
    std::unordered_map<std::uint64_t, BlockCost> other_costs;
    BlockCost scratch;

    State state = State::Off;
    Cycles cycles = 0;  // the core's time; the timeline follows it at each sync
    std::uint32_t pc = 0;

    // The current run of uc_emu_start.
    const BlockCost* prev = nullptr;
    std::uint32_t prev_start = 0, prev_end = 0;
    bool last_wfi = false;
    Cycles next_due = 0, stop_at = NEVER;
    std::optional<Clock::time_point> deadline;
    Cycles next_clock_check = NEVER;
    bool stopping = false;
    enum class Stop { None, Boundary, ExceptionReturn, CallReturned, Fault, Svc };
    Stop stop = Stop::None;
    std::uint32_t stop_pc = 0;
    std::string bus_fault;  // found in a bus callback, taken at the next block boundary
    uc_mem_type bad_type = UC_MEM_READ;
    std::uint32_t bad_address = 0;
    unsigned bad_size = 0;
    bool poll_masks = false;
    std::optional<sim::ResetCause> reset_request;

    // Execution contexts: [0] is thread mode, then each active exception, innermost last.
    struct Context {
        unsigned exc;
        std::size_t handler;
        std::uint64_t instructions;
        Cycles cycles;
    };
    std::vector<Context> contexts;

    // call()
    bool in_call = false, call_done = false;

    // Profile.
    Cycles profile_start = 0, power_mark = 0, powered_acc = 0, asleep_acc = 0;
    std::uint64_t instructions = 0, preemptions = 0;
    std::vector<HandlerProfile> handlers;
    std::unordered_map<std::uint32_t, std::size_t> handler_by_vector;
    bool in_pass = false;
    Cycles pass_start = 0;
    std::uint64_t pass_start_instructions = 0;
    Cycles longest_pass = 0;
    std::uint64_t longest_pass_instructions = 0, passes = 0;
    std::uint32_t lowest_frame = 0xFFFF'FFFF;
    bool stack_reported = false;
    std::uint64_t seen_refreshes = 0;
    std::optional<Cycles> last_refresh;
    Cycles longest_gap = 0;
    unsigned resets_base = 0;
    double wall_seconds = 0;

    std::vector<CoreFault> faults;
    std::function<void(const CoreFault&)> fault_listener;
};

// ---- construction -------------------------------------------------------------------

Engine::Core::Core(sim::Board& b, std::shared_ptr<const Image> img)
    : board(b),
      image(std::move(img)),
      flash(image->flash()),
      sram(SRAM_SIZE, 0),
      stub(PAGE, 0),
      flash_costs(FLASH_SIZE / 2) {
    std::memcpy(stub.data(), STUB_CODE, sizeof STUB_CODE);
    std::memcpy(stub.data() + (STUB_TRAP - STUB_BASE), TRAP_CODE, sizeof TRAP_CODE);
    contexts.reserve(sim::EXC_COUNT + 1);
    contexts.push_back({0, SIZE_MAX, 0, 0});

    auto check = [](uc_err e, const char* what) {
        if (e != UC_ERR_OK) throw Error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
    };
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    // Before any other control: UC_MODE_MCLASS alone would give a Cortex-M33.
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");
    // Flash at 0x08000000 and, booting from it, aliased at 0 where the core fetches its
    // reset vector. Read-only: a store to flash is a bus error on the chip.
    check(uc_mem_map_ptr(uc, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map the boot alias");
    check(uc_mem_map_ptr(uc, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash");
    check(uc_mem_map_ptr(uc, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram.data()), "map SRAM");
    check(uc_mem_map_ptr(uc, STUB_BASE, PAGE, UC_PROT_READ | UC_PROT_EXEC, stub.data()),
          "map the engine's stubs");
    // The models' registers, by 4 KB page (Unicorn's granule); within a page an address
    // no model owns is a bus error, found by the bus.
    std::vector<std::uint32_t> bases;
    for (const sim::Bus::Range& r : board.bus.ranges())
        for (std::uint64_t p = r.base & ~(PAGE - 1); p < std::uint64_t(r.base) + r.size; p += PAGE)
            if (std::find(bases.begin(), bases.end(), p) == bases.end())
                bases.push_back(static_cast<std::uint32_t>(p));
    for (std::uint32_t base : bases) {
        pages.push_back({this, base});
        check(uc_mmio_map(uc, base, PAGE, mmio_read, &pages.back(), mmio_write, &pages.back()),
              "map a peripheral page");
    }
    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0),
          "interrupt hook");
    check(
        uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0),
        "memory fault hook");

    board.on_reset_request = [this](sim::ResetCause cause) {
        reset_request = cause;
        next_due = 0;
    };
    // A new engine starts with main power off.
    if (board.powered()) board.power_off();
    cycles = board.timeline.now();
    profile_start = cycles;
    resets_base = board.resets(sim::ResetCause::Watchdog);
}

Engine::Core::~Core() {
    board.on_reset_request = nullptr;
    if (uc) uc_close(uc);
}

// ---- blocks and time ------------------------------------------------------------------

void Engine::Core::on_block(std::uint32_t address, std::uint32_t size) {
    if (stopping) return;
    account_prev(address);
    const BlockCost& b = cost(address, size);
    if ((cycles >= next_due || (b.flags & BlockCost::SPECIAL) || poll_masks) &&
        boundary(address, b)) {
        // This block does not run: the core stops in front of it.
        stopping = true;
        stop_pc = address;
        if (stop == Stop::None) stop = Stop::Boundary;
        uc_emu_stop(uc);
        return;
    }
    prev = &b;
    prev_start = address;
    prev_end = address + size;
}

void Engine::Core::account_prev(std::uint32_t next_address) {
    last_wfi = false;
    if (!prev) return;
    bool fell_through = next_address == prev_end;
    Cycles c = prev->cycles + (fell_through ? 0 : prev->taken_extra);
    cycles += c;
    Context& ctx = contexts.back();
    ctx.cycles += c;
    ctx.instructions += prev->instructions;
    instructions += prev->instructions;
    last_wfi = (prev->flags & BlockCost::ENDS_IN_WFI) && fell_through;
    prev = nullptr;
}

const BlockCost& Engine::Core::cost(std::uint32_t address, std::uint32_t size) {
    std::uint32_t off = address - FLASH_BASE;
    if (off < FLASH_SIZE) {
        BlockCost& c = flash_costs[off >> 1];
        if (c.size != size || size == 0) {
            std::uint32_t n = std::min(size, FLASH_SIZE - off);
            c = model.block(flash.data() + off, n, address);
            c.size = size;
        }
        return c;
    }
    if (address - STUB_BASE < PAGE) {
        BlockCost& c = other_costs[(std::uint64_t(address) << 32) | size];
        c.size = size;
        c.flags = BlockCost::SPECIAL;  // the engine's own: costs nothing, counts nothing
        return c;
    }
    // Code in RAM or the boot alias: decoded afresh each time (it may have changed).
    const std::uint8_t* code = host(address, size);
    scratch = code ? model.block(code, size, address) : BlockCost{};
    scratch.size = size;
    return scratch;
}

bool Engine::Core::sync() {
    bool due = board.timeline.next() <= cycles;
    if (cycles > board.timeline.now() || due) board.timeline.advance_to(cycles);
    return due;
}

Cycles Engine::Core::next_due_time() const {
    Cycles t = std::min(board.timeline.next(), stop_at);
    return std::min(t, next_clock_check);
}

// At a block boundary with something to look at: true to stop in front of the block.
bool Engine::Core::boundary(std::uint32_t address, const BlockCost& b) {
    if ((b.flags & BlockCost::SPECIAL) && address == STUB_TRAP && in_call && contexts.size() == 1) {
        stop = Stop::CallReturned;
        return true;
    }
    sync();
    next_due = next_due_time();
    if (reset_request) return true;
    if (!bus_fault.empty()) {
        stop = Stop::Fault;
        return true;
    }
    if (cycles >= stop_at) return true;
    if (deadline && cycles >= next_clock_check) {
        next_clock_check = cycles + CLOCK_CHECK;
        next_due = next_due_time();
        if (Clock::now() >= *deadline) return true;
    }
    return exception_ready();
}

// ---- the bus ----------------------------------------------------------------------------

std::uint64_t Engine::Core::bus_read(std::uint32_t address, unsigned size) {
    bool fired = sync();
    std::uint32_t v = 0, hi = 0;
    if (size == 8) {  // a doubleword access is two word accesses on the bus
        if (!board.bus.try_read(address, 4, v) || !board.bus.try_read(address + 4, 4, hi))
            bus_error("read", address, size);
    } else if (!board.bus.try_read(address, size, v)) {
        bus_error("read", address, size);
    }
    // A read changes no interrupt state, but an event it let fire may have.
    if (fired)
        next_due = 0;
    else
        next_due = std::min(next_due, board.timeline.next());
    return v | std::uint64_t(hi) << 32;
}

void Engine::Core::bus_write(std::uint32_t address, std::uint64_t value, unsigned size) {
    sync();
    bool ok = size == 8 ? board.bus.try_write(address, std::uint32_t(value), 4) &&
                              board.bus.try_write(address + 4, std::uint32_t(value >> 32), 4)
                        : board.bus.try_write(address, std::uint32_t(value), size);
    if (!ok) bus_error("write", address, size);
    note_refreshes();
    // The write may have made an exception pending or enabled one: look at the next block
    // boundary. (Stopping from inside an access would lose the block's progress.)
    next_due = 0;
}

void Engine::Core::bus_error(const char* what, std::uint32_t address, unsigned size) {
    next_due = 0;  // taken at the next block boundary
    if (!bus_fault.empty()) return;
    bus_fault = std::string("bus fault: ") + what + " of " + std::to_string(size) + " bytes at " +
                hex32(address) + ", an address no model owns";
}

void Engine::Core::note_refreshes() {
    std::uint64_t n = board.iwdg.refreshes();
    if (n == seen_refreshes) return;
    seen_refreshes = n;
    Cycles t = board.iwdg.last_refresh();
    if (last_refresh) longest_gap = std::max(longest_gap, t - *last_refresh);
    last_refresh = t;
}

// ---- exceptions ---------------------------------------------------------------------------

void Engine::Core::on_intr(std::uint32_t intno) {
    std::uint32_t at = reg(UC_ARM_REG_PC);
    stop_pc = at;
    if ((intno == EXCP_PREFETCH_ABORT || intno == EXCP_EXCEPTION_EXIT) && at >= 0xFFFF'FFF0u &&
        contexts.size() > 1) {
        // A handler loaded EXC_RETURN into the PC.
        stop = Stop::ExceptionReturn;
    } else if (intno == EXCP_SWI) {
        stop = Stop::Svc;
    } else {
        stop = Stop::Fault;
        if (intno == EXCP_PREFETCH_ABORT)
            bus_fault = "instruction fetch from " + hex32(at) + ", which cannot be executed";
        else if (intno == EXCP_BKPT)
            bus_fault = "breakpoint at " + hex32(at) + " with no debugger attached";
        else if (intno == EXCP_UDEF)
            bus_fault = "undefined instruction at " + hex32(at);
        else
            bus_fault = "the core raised exception " + std::to_string(intno) + " at " + hex32(at);
    }
    stopping = true;
    uc_emu_stop(uc);
}

// The execution priority with PRIMASK, FAULTMASK and BASEPRI applied.
int Engine::Core::masked_priority(int priority) {
    int regs[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
    std::uint32_t v[3] = {};
    void* ptrs[] = {&v[0], &v[1], &v[2]};
    uc_reg_read_batch(uc, regs, ptrs, 3);
    if (v[1] & 1u) priority = std::min(priority, -1);
    if (v[0] & 1u) priority = std::min(priority, 0);
    if (v[2] & 0xFFu) {
        unsigned pg = board.scs.prigroup();
        std::uint32_t mask = pg >= 7 ? 0u : (0xFFu << (pg + 1)) & 0xFFu;
        priority = std::min(priority, int(v[2] & 0xF0u & mask));
    }
    return priority;
}

unsigned Engine::Core::ready_exception() {
    if (!board.scs.any_pending()) {
        poll_masks = false;
        return 0;
    }
    int prio = board.scs.execution_priority();
    int masked = masked_priority(prio);
    unsigned exc = board.scs.next_exception(masked);
    // Masked but pending: unmasking (CPSIE, MSR) is seen only by looking at every block.
    poll_masks = exc == 0 && masked != prio && board.scs.next_exception(prio) != 0;
    return exc;
}

std::size_t Engine::Core::handler_for(std::uint32_t vector) {
    auto it = handler_by_vector.find(vector);
    if (it != handler_by_vector.end()) return it->second;
    const Symbol* s = image->function_at(vector & ~1u);
    std::string name = s ? s->base : hex32(vector & ~1u);
    std::size_t i = 0;
    while (i < handlers.size() && handlers[i].name != name) ++i;
    if (i == handlers.size()) {
        handlers.emplace_back();
        handlers.back().name = name;
    }
    handler_by_vector.emplace(vector, i);
    return i;
}

void Engine::Core::enter(unsigned exc) {
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,     UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL};
    std::uint32_t r[9] = {};
    void* ptrs[9];
    for (int i = 0; i < 9; ++i) ptrs[i] = &r[i];
    uc_reg_read_batch(uc, ids, ptrs, 9);
    std::uint32_t sp = r[6], xpsr = r[7];
    if (contexts.size() == 1 && (r[8] & 2u)) {
        lockup("thread mode on the process stack (CONTROL.SPSEL): not supported by the bench");
        return;
    }
    // With CCR.STKALIGN (0 out of reset on this core) the frame is 8-byte aligned and
    // the stacked xPSR says so.
    bool align = (board.scs.ccr() & CCR_STKALIGN) && (sp & 4u);
    std::uint32_t frame = (sp - 0x20) & ~(align ? 4u : 0u);
    std::uint32_t words[8] = {
        r[0], r[1], r[2], r[3],
        r[4], r[5], pc,   (xpsr & ~XPSR_FRAME_ALIGNED) | (align ? XPSR_FRAME_ALIGNED : 0)};
    if (!in_sram(frame, 32)) {
        report("stacking for exception " + std::to_string(exc) + " at " + hex32(frame) +
               ", outside RAM");
        lockup("a fault while stacking");
        return;
    }
    std::memcpy(sram.data() + (frame - SRAM_BASE), words, sizeof words);
    lowest_frame = std::min(lowest_frame, frame);
    if (frame < image->static_end() && !stack_reported) {
        stack_reported = true;
        report("stack overflow: an exception frame at " + hex32(frame) +
               " overwrites static data (which ends at " + hex32(image->static_end()) + ")");
    }

    std::uint32_t vector = 0;
    std::uint32_t vaddr = board.scs.vtor() + 4 * exc;
    const std::uint8_t* vp = host(vaddr, 4);
    if (!vp) {
        lockup("the vector of exception " + std::to_string(exc) + " at " + hex32(vaddr) +
               " cannot be read");
        return;
    }
    std::memcpy(&vector, vp, 4);

    std::uint32_t lr = contexts.size() == 1 ? EXC_RETURN_THREAD : EXC_RETURN_HANDLER;
    std::uint32_t new_xpsr = (xpsr & XPSR_FLAGS) | XPSR_T | exc;
    int wids[] = {UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_R12};
    std::uint32_t w[] = {new_xpsr, frame, lr, vector | 1u};
    const void* wptrs[] = {&w[0], &w[1], &w[2], &w[3]};
    uc_reg_write_batch(uc, wids, const_cast<void* const*>(wptrs), 4);

    board.scs.activate(exc);
    if (contexts.size() > 1) ++preemptions;
    std::size_t h = handler_for(vector);
    HandlerProfile& hp = handlers[h];
    ++hp.entries;
    if (std::find(hp.exceptions.begin(), hp.exceptions.end(), exc) == hp.exceptions.end())
        hp.exceptions.push_back(exc);
    contexts.push_back({exc, h, 0, ENTRY_CYCLES});
    cycles += ENTRY_CYCLES;
    sync();
    pc = STUB_ENTRY;
    // A vector without its Thumb bit: the handler's first instruction faults (INVSTATE).
    if (!(vector & 1u))
        take_fault("vector " + std::to_string(exc) + " (" + hex32(vector) +
                       ") has bit 0 clear: invalid state",
                   vector & ~1u);
}

void Engine::Core::exception_return(std::uint32_t exc_return) {
    Context ctx = contexts.back();
    bool to_thread = exc_return == EXC_RETURN_THREAD && contexts.size() == 2;
    bool to_handler = exc_return == EXC_RETURN_HANDLER && contexts.size() > 2;
    if (!to_thread && !to_handler) {
        take_fault("exception return with EXC_RETURN " + hex32(exc_return) + " from exception " +
                       std::to_string(ctx.exc) + ": invalid PC load",
                   prev_start);
        return;
    }
    std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (!in_sram(sp, 32)) {
        take_fault("unstacking from " + hex32(sp) + ", outside RAM", prev_start);
        return;
    }
    std::uint32_t f[8];
    std::memcpy(f, sram.data() + (sp - SRAM_BASE), sizeof f);
    board.scs.deactivate(ctx.exc);
    ctx.cycles += RETURN_CYCLES;
    HandlerProfile& hp = handlers[ctx.handler];
    ++hp.returns;
    hp.instructions += ctx.instructions;
    hp.instructions_max = std::max(hp.instructions_max, ctx.instructions);
    hp.cycles += ctx.cycles;
    hp.cycles_max = std::max(hp.cycles_max, ctx.cycles);
    contexts.pop_back();

    std::uint32_t new_sp = sp + 0x20 + ((f[7] & XPSR_FRAME_ALIGNED) ? 4 : 0);
    // IPSR comes back as the context returned to; the flags and IT state as stacked.
    std::uint32_t xpsr = (f[7] & ~(XPSR_FRAME_ALIGNED | 0x1FFu)) | XPSR_T | contexts.back().exc;
    int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
                 UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP};
    std::uint32_t w[] = {f[0], f[1], f[2], f[3], f[4], f[5], xpsr, new_sp};
    const void* ptrs[8];
    for (int i = 0; i < 8; ++i) ptrs[i] = &w[i];
    uc_reg_write_batch(uc, ids, const_cast<void* const*>(ptrs), 8);
    pc = f[6] & ~1u;
    cycles += RETURN_CYCLES;
    sync();
}

void Engine::Core::report(const std::string& what) {
    CoreFault f{cycles, what};
    faults.push_back(f);
    if (fault_listener) fault_listener(f);
}

// A fault the core takes. The configurable faults (MemManage, BusFault, UsageFault) are
// disabled, so it escalates to HardFault; a fault in HardFault locks the core up.
void Engine::Core::take_fault(const std::string& what, std::uint32_t at) {
    pc = at;
    unsigned current = contexts.back().exc;
    if (current == sim::EXC_HARDFAULT || current == sim::EXC_NMI) {
        report(what + ", in the HardFault handler");
        lockup("a fault in the HardFault handler");
        return;
    }
    report(what + ": HardFault");
    board.scs.set_pending(sim::EXC_HARDFAULT);
}

void Engine::Core::lockup(const std::string& why) {
    report("lockup: " + why + "; the core stops until a reset");
    state = State::Lockup;
    in_pass = false;
}

// ---- running --------------------------------------------------------------------------

void Engine::Core::execute(Cycles until) {
    stopping = false;
    stop = Stop::None;
    prev = nullptr;
    last_wfi = false;
    stop_at = until;
    next_due = next_due_time();
    uc_err err = uc_emu_start(uc, pc | 1u, UNTIL, 0, 0);
    std::uint32_t now_pc = stop == Stop::None || stop == Stop::Svc ? reg(UC_ARM_REG_PC) : stop_pc;
    if (err != UC_ERR_OK) now_pc = reg(UC_ARM_REG_PC);
    account_prev(now_pc);
    sync();

    if (err != UC_ERR_OK) {
        std::string what;
        switch (err) {
            case UC_ERR_READ_UNMAPPED:
            case UC_ERR_WRITE_UNMAPPED:
            case UC_ERR_READ_PROT:
            case UC_ERR_WRITE_PROT: {
                bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
                // Unicorn leaves the PC at the start of the block: the access is in it.
                what = std::string("bus fault: ") + (write ? "write" : "read") + " of " +
                       std::to_string(bad_size) + " bytes at " + hex32(bad_address) +
                       (err == UC_ERR_WRITE_PROT ? ", in flash" : ", where there is nothing") +
                       " (in the code from " + hex32(now_pc) + ")";
                break;
            }
            case UC_ERR_FETCH_UNMAPPED:
            case UC_ERR_FETCH_PROT:
                what = "bus fault: instruction fetch from " + hex32(now_pc) +
                       ", where there is no code";
                break;
            case UC_ERR_INSN_INVALID:
                what = "usage fault: undefined instruction at " + hex32(now_pc);
                break;
            case UC_ERR_EXCEPTION:
                what = "usage fault: invalid state at " + hex32(now_pc);
                break;
            default:
                what = std::string("emulation error: ") + uc_strerror(err);
                break;
        }
        bus_fault.clear();
        take_fault(what, now_pc);
        return;
    }
    switch (stop) {
        case Stop::ExceptionReturn:
            exception_return(now_pc | 1u);
            return;
        case Stop::CallReturned:
            pc = STUB_TRAP;
            call_done = true;
            return;
        case Stop::Fault: {
            // Found by the bus during the block that ends here.
            std::string what = bus_fault;
            if (what.rfind("bus fault", 0) == 0)
                what += " (in the code before " + hex32(now_pc) + ")";
            bus_fault.clear();
            take_fault(what, now_pc);
            return;
        }
        case Stop::Svc: {
            pc = now_pc;
            int prio = masked_priority(board.scs.execution_priority());
            if (board.scs.group_priority(sim::EXC_SVCALL) < prio)
                board.scs.set_pending(sim::EXC_SVCALL);
            else
                take_fault("SVC where SVCall cannot be taken", now_pc);
            return;
        }
        case Stop::Boundary:
            pc = now_pc;
            return;
        case Stop::None:
            pc = now_pc;
            if (last_wfi)
                enter_sleep();
            else
                lockup("emulation stopped at " + hex32(now_pc) + " for no known reason");
            return;
    }
}

void Engine::Core::enter_sleep() {
    if (in_pass) {
        Cycles len = cycles - pass_start;
        ++passes;
        if (len > longest_pass) {
            longest_pass = len;
            longest_pass_instructions = instructions - pass_start_instructions;
        }
    }
    in_pass = false;
    state = State::Sleeping;
}

void Engine::Core::idle_to(Cycles t) {
    Cycles next = std::min(board.timeline.next(), t);
    if (next < cycles) next = cycles;
    board.timeline.advance_to(next);
    if (state == State::Sleeping) asleep_acc += next - cycles;
    cycles = next;
}

Engine::RunEnd Engine::Core::run(Cycles t, std::optional<Clock::time_point> dl, bool until_idle) {
    auto wall0 = Clock::now();
    deadline = dl;
    next_clock_check = dl ? cycles + CLOCK_CHECK : NEVER;
    RunEnd end = RunEnd::Time;
    while (cycles < t) {
        if (reset_request) {
            sim::ResetCause cause = *reset_request;
            reset_request.reset();
            if (cause == sim::ResetCause::Watchdog && last_refresh)
                longest_gap = std::max(longest_gap, cycles - *last_refresh);
            board.system_reset();
            core_reset();
            continue;
        }
        if (in_call && call_done) break;
        if (until_idle && idle()) break;
        if (deadline && Clock::now() >= *deadline) {
            end = RunEnd::Deadline;
            break;
        }
        switch (state) {
            case State::Off:
            case State::Lockup:
                idle_to(t);
                break;
            case State::Sleeping:
                // WFI wakes on an exception that could pre-empt, whatever PRIMASK says.
                if (board.scs.next_exception(board.scs.execution_priority()) != 0) {
                    state = State::Running;
                    in_pass = true;
                    pass_start = cycles;
                    pass_start_instructions = instructions;
                } else {
                    idle_to(t);
                }
                break;
            case State::Running:
                if (unsigned exc = ready_exception())
                    enter(exc);
                else
                    execute(t);
                break;
        }
    }
    check_stack();
    wall_seconds += std::chrono::duration<double>(Clock::now() - wall0).count();
    deadline.reset();
    next_clock_check = NEVER;
    return end;
}

void Engine::Core::core_reset() {
    contexts.clear();
    contexts.push_back({0, SIZE_MAX, 0, 0});
    poll_masks = false;
    bus_fault.clear();
    in_pass = false;
    in_call = false;
    last_refresh.reset();
    seen_refreshes = board.iwdg.refreshes();
    state = State::Running;

    // Out of reset: thread mode, privileged, main stack, nothing masked; the stack pointer
    // and the entry point from the first two words of the vector table (at 0, the boot
    // alias of flash). The engine's entry stub clears the exclusive monitor on the way.
    int ids[] = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK,
                 UC_ARM_REG_BASEPRI};
    for (int id : ids) set_reg(id, id == UC_ARM_REG_XPSR ? XPSR_T : 0);
    for (int id = UC_ARM_REG_R0; id <= UC_ARM_REG_R12; ++id) set_reg(id, 0);
    std::uint32_t sp0, pc0;
    std::memcpy(&sp0, flash.data(), 4);
    std::memcpy(&pc0, flash.data() + 4, 4);
    set_reg(UC_ARM_REG_SP, sp0 & ~3u);
    set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
    set_reg(UC_ARM_REG_R12, pc0 | 1u);
    pc = STUB_ENTRY;
    if (!(pc0 & 1u)) take_fault("the reset vector " + hex32(pc0) + " has bit 0 clear", pc0);
}

void Engine::Core::power_on() {
    if (state != State::Off) return;
    board.power_on();
    // RAM comes up holding anything: painted, so that the stack's depth shows.
    paint(SRAM_BASE, SRAM_BASE + SRAM_SIZE);
    lowest_frame = 0xFFFF'FFFF;
    stack_reported = false;
    power_mark = cycles;
    core_reset();
}

void Engine::Core::power_off() {
    if (state == State::Off) return;
    board.power_off();
    powered_acc += cycles - power_mark;
    state = State::Off;
    in_pass = false;
    in_call = false;
    contexts.resize(1);
}

// ---- memory -----------------------------------------------------------------------------

const std::uint8_t* Engine::Core::host(std::uint32_t address, std::uint32_t size) const {
    if (address < FLASH_SIZE && FLASH_SIZE - address >= size) return flash.data() + address;
    if (address - FLASH_BASE < FLASH_SIZE && FLASH_BASE + FLASH_SIZE - address >= size)
        return flash.data() + (address - FLASH_BASE);
    if (in_sram(address, size)) return sram.data() + (address - SRAM_BASE);
    return nullptr;
}

void Engine::Core::paint(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t a = (from + 3) & ~3u; a + 4 <= to; a += 4)
        std::memcpy(sram.data() + (a - SRAM_BASE), &PAINT, 4);
}

std::uint32_t Engine::Core::stack_lowest() const {
    std::uint32_t top = image->initial_sp();
    std::uint32_t from = (image->static_end() + 3) & ~3u;
    std::uint32_t lowest = top;
    if (in_sram(from, 4) && top > from && top <= SRAM_BASE + SRAM_SIZE) {
        for (std::uint32_t a = from; a < top; a += 4) {
            if (sram_word(a) != PAINT) {
                lowest = a;
                break;
            }
        }
    }
    return std::min(lowest, lowest_frame);
}

void Engine::Core::check_stack() {
    if (state == State::Off || stack_reported) return;
    if (stack_lowest() <= image->static_end()) {
        stack_reported = true;
        report("stack overflow: the stack reached static data (which ends at " +
               hex32(image->static_end()) + ")");
    }
}

Profile Engine::Core::profile() const {
    Profile p;
    p.elapsed = cycles - profile_start;
    p.powered = powered_acc + (state != State::Off ? cycles - power_mark : 0);
    p.asleep = asleep_acc;
    p.instructions = instructions;
    p.handlers = handlers;
    p.preemptions = preemptions;
    p.longest_pass = longest_pass;
    p.longest_pass_instructions = longest_pass_instructions;
    if (in_pass && cycles - pass_start > p.longest_pass) {  // a pass still going (stuck?)
        p.longest_pass = cycles - pass_start;
        p.longest_pass_instructions = instructions - pass_start_instructions;
    }
    p.passes = passes;
    std::uint32_t low = stack_lowest();
    p.stack_lowest = low;
    p.stack_used = image->initial_sp() > low ? image->initial_sp() - low : 0;
    p.stack_overflow = low <= image->static_end();
    p.longest_refresh_gap = longest_gap;
    p.watchdog_resets = board.resets(sim::ResetCause::Watchdog) - resets_base;
    p.wall_seconds = wall_seconds;
    return p;
}

void Engine::Core::clear_profile() {
    profile_start = cycles;
    power_mark = cycles;
    powered_acc = asleep_acc = 0;
    instructions = preemptions = 0;
    for (HandlerProfile& h : handlers) {
        h.entries = h.returns = h.instructions = h.instructions_max = h.cycles = h.cycles_max = 0;
    }
    in_pass = false;
    longest_pass = 0;
    longest_pass_instructions = passes = 0;
    longest_gap = 0;
    resets_base = board.resets(sim::ResetCause::Watchdog);
    wall_seconds = 0;
    // What lies below the stack pointer is free: paint it again.
    lowest_frame = 0xFFFF'FFFF;
    if (state != State::Off) {
        std::uint32_t sp = reg(UC_ARM_REG_SP);
        if (in_sram(sp, 0) && sp > image->static_end()) paint(image->static_end(), sp);
    }
}

// ---- the public face -------------------------------------------------------------------

Engine::Engine(sim::Board& board, const std::string& image_path)
    : Engine(board, std::make_shared<Image>(image_path)) {}

Engine::Engine(sim::Board& board, std::shared_ptr<const Image> image)
    : core_(std::make_unique<Core>(board, std::move(image))) {}

Engine::~Engine() = default;

sim::Board& Engine::board() {
    return core_->board;
}
const Image& Engine::image() const {
    return *core_->image;
}
void Engine::power_on() {
    core_->power_on();
}
void Engine::power_off() {
    core_->power_off();
}
bool Engine::powered() const {
    return core_->state != State::Off;
}
Engine::State Engine::state() const {
    return core_->state;
}
sim::Cycles Engine::now() const {
    return core_->cycles;
}

void Engine::reset() {
    if (core_->state == State::Off) return;
    core_->board.system_reset();
    core_->core_reset();
}

void Engine::run_for(sim::Cycles duration) {
    run_until(core_->cycles + duration);
}

Engine::RunEnd Engine::run_until(sim::Cycles t, std::optional<Clock::time_point> deadline) {
    return core_->run(t, deadline, false);
}

bool Engine::run_until_idle(sim::Cycles limit) {
    core_->run(core_->cycles + limit, std::nullopt, true);
    return core_->idle();
}

bool Engine::read_memory(std::uint32_t address, void* out, std::uint32_t size) const {
    const std::uint8_t* p = core_->host(address, size);
    if (!p) return false;
    std::memcpy(out, p, size);
    return true;
}

bool Engine::write_memory(std::uint32_t address, const void* data, std::uint32_t size) {
    if (!core_->in_sram(address, size)) return false;
    return uc_mem_write(core_->uc, address, data, size) == UC_ERR_OK;
}

nlohmann::json Engine::peek(const std::string& name) const {
    Variable v = core_->image->resolve(name);
    const std::uint8_t* p = core_->host(v.address, v.size);
    if (!p) throw Error(name + ": " + hex32(v.address) + " is neither RAM nor flash");
    nlohmann::json j;
    j["peek"] = name;
    j["size"] = v.size;
    if (v.size > 8)
        j["hex"] = hex_bytes(p, v.size);
    else
        j["value"] = decode_value(v, p);
    return j;
}

void Engine::poke(const std::string& name, const std::string& value) {
    Variable v = core_->image->resolve(name);
    std::vector<std::uint8_t> bytes = encode_value(*core_->image, v, value);
    if (!core_->in_sram(v.address, v.size))
        throw Error(name + ": it lives at " + hex32(v.address) +
                    ", in flash: it cannot be written");
    write_memory(v.address, bytes.data(), v.size);
}

CallResult Engine::call(std::uint32_t function, const std::vector<std::uint32_t>& args,
                        sim::Cycles timeout) {
    Core& c = *core_;
    if (!c.idle()) throw Error("call: the core is not asleep in the main loop");
    if (args.size() > 4) throw Error("call: at most four arguments");
    if (!(function & 1u)) throw Error("call: " + hex32(function) + " is not Thumb code");
    // Everything the call changes, to put back as it was: the core returns to its WFI.
    int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                 UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                 UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
    constexpr int N = sizeof ids / sizeof ids[0];
    std::uint32_t saved[N];
    void* ptrs[N];
    for (int i = 0; i < N; ++i) ptrs[i] = &saved[i];
    uc_reg_read_batch(c.uc, ids, ptrs, N);
    std::uint32_t saved_pc = c.pc;

    for (std::size_t i = 0; i < args.size(); ++i) c.set_reg(UC_ARM_REG_R0 + int(i), args[i]);
    c.set_reg(UC_ARM_REG_SP, saved[13] & ~7u);  // the procedure call standard's alignment
    c.set_reg(UC_ARM_REG_LR, STUB_TRAP | 1u);
    c.pc = function & ~1u;
    c.state = State::Running;
    c.in_pass = false;
    c.in_call = true;
    c.call_done = false;
    Core::Context& thread = c.contexts.front();
    std::uint64_t i0 = thread.instructions;
    Cycles c0 = thread.cycles, t0 = c.cycles;

    c.run(c.cycles + timeout, std::nullopt, false);
    if (!c.in_call || !c.call_done) {
        c.in_call = false;
        throw Error("call: the function did not return within " +
                    std::to_string(sim::to_seconds(timeout)) + " s");
    }
    CallResult r;
    r.value = c.reg(UC_ARM_REG_R0);
    r.instructions = c.contexts.front().instructions - i0;
    r.cycles = c.contexts.front().cycles - c0;
    r.elapsed = c.cycles - t0;
    const void* wptrs[N];
    for (int i = 0; i < N; ++i) wptrs[i] = &saved[i];
    uc_reg_write_batch(c.uc, ids, const_cast<void* const*>(wptrs), N);
    c.pc = saved_pc;
    c.in_call = false;
    c.state = State::Sleeping;
    return r;
}

Profile Engine::profile() const {
    return core_->profile();
}
void Engine::clear_profile() {
    core_->clear_profile();
}
const std::vector<CoreFault>& Engine::faults() const {
    return core_->faults;
}
void Engine::on_fault(std::function<void(const CoreFault&)> fn) {
    core_->fault_listener = std::move(fn);
}

// ---- the profile as JSON ----------------------------------------------------------------

nlohmann::json to_json(const Profile& p) {
    // Rounded to `per` parts of a unit, so that the numbers print short.
    auto round = [](double v, double per) { return std::round(v * per) / per; };
    nlohmann::json j;
    j["t_ms"] = round(double(p.elapsed) / 8000.0, 1000);
    j["powered_ms"] = round(double(p.powered) / 8000.0, 1000);
    j["awake_share"] = round(p.awake_share(), 1e6);
    j["instructions"] = p.instructions;
    nlohmann::json hs = nlohmann::json::object();
    for (const HandlerProfile& h : p.handlers) {
        hs[h.name] = {{"exceptions", h.exceptions},
                      {"count", h.entries},
                      {"instructions_mean", round(h.instructions_mean(), 100)},
                      {"instructions_max", h.instructions_max},
                      {"cycles_mean", round(h.cycles_mean(), 100)},
                      {"cycles_max", h.cycles_max}};
    }
    j["handlers"] = hs;
    j["preemptions"] = p.preemptions;
    j["main_loop_passes"] = p.passes;
    j["main_loop_pass_max_cycles"] = p.longest_pass;
    j["main_loop_pass_max_instructions"] = p.longest_pass_instructions;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", p.stack_lowest);
    j["stack_lowest"] = buf;
    j["stack_used"] = p.stack_used;
    j["stack_overflow"] = p.stack_overflow;
    j["watchdog_gap_max_ms"] = round(double(p.longest_refresh_gap) / 8000.0, 1000);
    j["watchdog_resets"] = p.watchdog_resets;
    j["speed"] = round(p.speed(), 10);
    return j;
}

// ---- coverage --------------------------------------------------------------------------

namespace {

void hook_coverage(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
    auto reg = [uc](unsigned n) {
        int id = UC_ARM_REG_XPSR;
        if (n <= 12)
            id = UC_ARM_REG_R0 + static_cast<int>(n);
        else if (n == 13)
            id = UC_ARM_REG_SP;
        else if (n == 14)
            id = UC_ARM_REG_LR;
        else if (n == 15)
            id = UC_ARM_REG_PC;
        std::uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    };
    static_cast<Coverage*>(user)->executed(static_cast<std::uint32_t>(address), reg);
}

}  // namespace

void Engine::record_coverage(Coverage& coverage) {
    uc_hook h;
    if (uc_hook_add(core_->uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_coverage), &coverage,
                    coverage.code_begin(), coverage.code_end() - 1) != UC_ERR_OK)
        throw Error("unicorn: cannot observe instructions for coverage");
    // Code translated before now has no call to the hook: translate it again.
    uc_ctl_remove_cache(core_->uc, FLASH_BASE, FLASH_BASE + FLASH_SIZE);
}

}  // namespace bench
