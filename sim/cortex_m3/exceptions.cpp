#include "sim/cortex_m3/exceptions.hpp"

#include <algorithm>

namespace sim::exceptions {

int effective_priority(const Scs& scs, const Masks& m) {
    int prio = scs.execution_priority();
    if (m.faultmask) prio = std::min(prio, -1);
    if (m.primask) prio = std::min(prio, 0);
    // BASEPRI's unimplemented low bits read as zero: a value there alone masks nothing.
    if (std::uint32_t b = basepri_readback(m.basepri))
        prio = std::min(prio, int(b & scs.group_mask()));
    return prio;
}

unsigned to_take(const Scs& scs, const Masks& m) {
    if (!scs.any_pending()) return 0;
    return scs.next_exception(effective_priority(scs, m));
}

bool held_by_masks(const Scs& scs, const Masks& m) {
    if (!scs.any_pending()) return false;
    int prio = scs.execution_priority();
    int masked = effective_priority(scs, m);
    return masked != prio && scs.next_exception(masked) == 0 && scs.next_exception(prio) != 0;
}

bool wfi_wakes(const Scs& scs, const Masks& m) {
    Masks without_primask = m;
    without_primask.primask = false;
    return scs.next_exception(effective_priority(scs, without_primask)) != 0;
}

unsigned synchronous_target(const Scs& scs, const Masks& m, unsigned exc, bool enabled) {
    int prio = effective_priority(scs, m);
    if (exc != EXC_HARDFAULT && enabled && scs.group_priority(exc) < prio) return exc;
    // HardFault runs at -1: in HardFault or NMI, or with FAULTMASK set, it cannot be taken.
    return prio > -1 ? EXC_HARDFAULT : 0;
}

unsigned raise(Scs& scs, const Masks& m, const Fault& f) {
    bool configurable = f.exception != EXC_HARDFAULT;
    unsigned target = synchronous_target(scs, m, f.exception, scs.fault_enabled(f.exception));
    std::uint32_t hfsr = f.hfsr;
    if (configurable && target == EXC_HARDFAULT) hfsr |= HFSR_FORCED;
    scs.record_fault(f.cfsr, target ? hfsr : 0, f.address);
    if (target) scs.set_pending(target);
    return target;
}

Frame entry_frame(std::uint32_t sp, const std::array<std::uint32_t, 6>& regs,
                  std::uint32_t return_address, std::uint32_t xpsr, std::uint32_t ccr) {
    bool align = (ccr & CCR_STKALIGN) && (sp & 4u);
    Frame f;
    f.address = (sp - 0x20) & ~(align ? 4u : 0u);
    f.words = {regs[0],        regs[1],
               regs[2],        regs[3],
               regs[4],        regs[5],
               return_address, (xpsr & ~XPSR_FRAME_ALIGNED) | (align ? XPSR_FRAME_ALIGNED : 0)};
    return f;
}

bool return_valid(std::uint32_t exc_return, unsigned active_count) {
    if (exc_return == EXC_RETURN_THREAD) return active_count == 1;
    if (exc_return == EXC_RETURN_HANDLER) return active_count > 1;
    return false;
}

}  // namespace sim::exceptions
