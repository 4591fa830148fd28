#include "sim/mcu/exceptions.hpp"

#include <algorithm>

namespace sim::exceptions {

int effective_priority(const Scs& scs, const Masks& m) {
    int prio = scs.execution_priority();
    if (m.faultmask) prio = std::min(prio, -1);
    if (m.primask) prio = std::min(prio, 0);
    if (m.basepri & 0xFFu) prio = std::min(prio, int(m.basepri & PRIORITY_BITS & scs.group_mask()));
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

bool wfi_wakes(const Scs& scs, const Masks& /*m*/) {
    return scs.next_exception(scs.execution_priority()) != 0;
}

unsigned synchronous_target(const Scs& scs, const Masks& m, unsigned exc, bool enabled) {
    int prio = effective_priority(scs, m);
    if (exc != EXC_HARDFAULT && enabled && scs.group_priority(exc) < prio) return exc;
    unsigned current = scs.running();
    if (current == EXC_HARDFAULT || current == EXC_NMI) return 0;
    return EXC_HARDFAULT;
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
