/*
 * Models the battery-backed registers and the RTC on the simulated bus, deriving LSE edges and RTC
 * state from the timeline instead of running periodic events. Three ports pass bus accesses to the
 * PWR, BKP and RTC handlers, which check clock enables and DBP and report refused accesses as
 * board faults. The RTC state is a snapshot (core_ at base_at_) that core_at extends to a given
 * time without changing it, and settle makes the result the new snapshot. Whatever changes the
 * clock or the core must settle first, then call update_rtc_clock if RTCCLK may start or stop.
 */
#include "sim/mcu/backup_domain.hpp"

#include <algorithm>
#include <cstdio>

#include "hw/registers.hpp"
#include "sim/mcu/board.hpp"

namespace sim {

namespace {

// One LSE cycle is 8 MHz / 32768 Hz = 15625/64 core cycles. Edge k of the LSE falls at the
// first core cycle t with t * 64 >= k * 15625; the split keeps the products within 64 bits.
constexpr Cycles LSE_NUM = 15'625, LSE_DEN = 64;
// Ties the 15625/64 ratio to both clock constants, so changing either frequency without the ratio
// stops the build instead of making the RTC drift.
static_assert(CORE_HZ * LSE_DEN == BackupDomain::LSE_HZ * LSE_NUM);

// Number of LSE edges from time 0 up to and including t. At t = 244 it gives 244 * 64 / 15625 = 0,
// at t = 245 it gives 15680 / 15625 = 1.
constexpr std::uint64_t lse_edges_by(Cycles t) {
    return (t / LSE_NUM) * LSE_DEN + (t % LSE_NUM) * LSE_DEN / LSE_NUM;
}
// Inverse of lse_edges_by, rounded up to a whole core cycle: edge 1 gives (15625 + 63) / 64 = 245,
// and edge 64 falls exactly on 15625.
constexpr Cycles lse_edge_time(std::uint64_t k) {
    return (k / LSE_DEN) * LSE_NUM + ((k % LSE_DEN) * LSE_NUM + LSE_DEN - 1) / LSE_DEN;
}
// The pair proves that the rounding gives the earliest cycle: edge 12345 is counted at cycle
// 3013917 and not yet one cycle before.
static_assert(lse_edges_by(lse_edge_time(12345)) == 12345);
static_assert(lse_edges_by(lse_edge_time(12345) - 1) == 12344);

// An LSE edge in (a, b].
constexpr bool edge_between(Cycles a, Cycles b) {
    // An edge exactly at a is excluded, so a flag cleared on an edge has to wait for the next one.
    // The b > a test also covers a clock start that still lies in the future.
    return b > a && lse_edges_by(b) > lse_edges_by(a);
}

// Each value serves both as an index into Staged::value and as a bit number in Staged::mask, so
// the order is free but the count must fit the six-element array.
enum StagedReg { CNTH, CNTL, PRLH, PRLL, ALRH, ALRL };

const char* rtc_name(std::uint32_t off) {
    switch (off) {
        case 0x00:
            return "RTC_CRH";
        case 0x04:
            return "RTC_CRL";
        case 0x08:
            return "RTC_PRLH";
        case 0x0C:
            return "RTC_PRLL";
        case 0x10:
            return "RTC_DIVH";
        case 0x14:
            return "RTC_DIVL";
        case 0x18:
            return "RTC_CNTH";
        case 0x1C:
            return "RTC_CNTL";
        case 0x20:
            return "RTC_ALRH";
        case 0x24:
            return "RTC_ALRL";
        default:
            return "RTC (unmodelled offset)";
    }
}

// Maps a register offset to its StagedReg index. The result -1 marks offsets that cannot be
// staged, and rtc_write must test for it before shifting or indexing.
int staged_index(std::uint32_t off) {
    switch (off) {
        case 0x08:
            return PRLH;
        case 0x0C:
            return PRLL;
        case 0x18:
            return CNTH;
        case 0x1C:
            return CNTL;
        case 0x20:
            return ALRH;
        case 0x24:
            return ALRL;
        default:
            return -1;
    }
}

}  // namespace

// ---- the buses' view ------------------------------------------------------------------

std::uint32_t BackupDomain::Port::read(std::uint32_t offset, unsigned) {
    // Rounds down to the containing word, so an access at 0x1E reaches the register at 0x1C. The
    // access size plays no part, and the handlers can compare whole offsets.
    std::uint32_t off = offset & ~3u;
    switch (which) {
        case PWR:
            return domain.pwr_read(off);
        case BKP:
            return domain.bkp_read(off);
        default:
            return domain.rtc_read(off);
    }
}

// Same routing as read, but through the const peek handlers, which report no faults and leave the
// state alone.
std::optional<std::uint32_t> BackupDomain::Port::peek(std::uint32_t offset, unsigned) const {
    std::uint32_t off = offset & ~3u;
    switch (which) {
        case PWR:
            return domain.pwr_peek(off);
        case BKP:
            return domain.bkp_peek(off);
        default:
            return domain.rtc_peek(off);
    }
}

void BackupDomain::Port::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    std::uint32_t off = offset & ~3u;
    switch (which) {
        case PWR:
            domain.pwr_write(off, value);
            return;
        case BKP:
            // BKP and RTC registers hold 16 bits, so the upper half is dropped before the handler
            // journals or stores it. PWR gets the full word.
            domain.bkp_write(off, value & 0xFFFFu);
            return;
        default:
            domain.rtc_write(off, value & 0xFFFFu);
            return;
    }
}

BackupDomain::BackupDomain(Board& board) : board_(board) {
    board.bus.map(PWR_BASE, 0x400, pwr_port_, "PWR");
    board.bus.map(BKP_BASE, 0x400, bkp_port_, "BKP");
    board.bus.map(RTC_BASE, 0x400, rtc_port_, "RTC");
}

// Both enable bits are required: with only PWREN set, PWR answers but BKP and RTC accesses are
// refused.
bool BackupDomain::clocks_on() const {
    constexpr std::uint32_t both = RCC_APB1ENR_PWREN | RCC_APB1ENR_BKPEN;
    return (board_.rcc.apb1enr() & both) == both;
}

bool BackupDomain::dbp() const {
    return pwr_cr_ & PWR_CR_DBP;
}

// Callers journal before their access checks, so the journal also holds writes that are then
// ignored.
void BackupDomain::note(const char* reg, std::uint32_t value) {
    if (recording_) writes_.push_back({reg, value, board_.timeline.now()});
}

// ---- supply and resets ------------------------------------------------------------------

void BackupDomain::fresh() {
    // Restarts the domain at the current time. PWR_CR is left alone, so DBP survives a BDRST and
    // the firmware can go on to write RCC_BDCR.
    Cycles now = board_.timeline.now();
    std::fill(std::begin(dr_), std::end(dr_), std::uint16_t{0});
    bkp_rtccr_ = bkp_cr_ = bkp_csr_ = 0;
    bdcr_ = 0;
    lse_ready_at_ = NEVER;
    core_ = Core{};
    // The new core starts counting here. With the old base, edges from before the reset would be
    // added to it.
    base_at_ = now;
    clk_on_ = NEVER;
    writing_ = false;
    pending_ = staged_ = Staged{};
    cnf_ = false;
    rsf_ = synced_ = false;
    rsf_from_ = synced_from_ = now;
}

// Clears only the bus-side state. pending_ and writing_ stay, so a write begun before the reset
// still completes, while halves that were only staged are lost.
void BackupDomain::system_reset() {
    settle();
    Cycles now = board_.timeline.now();
    pwr_cr_ = pwr_csr_ = 0;
    // The RTC's APB1 interface is reset; its core (and a write it is carrying out) is not.
    crh_ = 0;
    cnf_ = false;
    staged_ = Staged{};
    // With both cleared, counter and divider reads give 0 while RTCCLK is enabled, until its first
    // edge after this moment.
    rsf_ = synced_ = false;
    rsf_from_ = synced_from_ = now;
}

// With the backup supply present only the flag changes: the clock start stays valid, so the time
// spent off is counted at the next look.
void BackupDomain::power_off() {
    main_power_ = false;
    if (supply_lost_) {
        // Must come before update_rtc_clock, which may drop clk_on_. Without that start time,
        // core_at could no longer count the elapsed edges.
        settle();
        alive_ = false;
        update_rtc_clock();
    }
}

void BackupDomain::power_on() {
    main_power_ = true;
    // Also taken at the very first power-on, when alive_ is still false.
    if (!alive_ || supply_lost_) {
        fresh();
        alive_ = true;
        supply_lost_ = false;
    }
    // The crystal may have been fitted or removed while the power was off.
    settle();
    // LSEON may have survived in the backup domain. A crystal now missing stops the oscillator,
    // and one newly fitted begins its startup time here; one that was already running keeps its
    // ready time.
    if (bdcr_ & RCC_BDCR_LSEON) {
        if (!board_.settings.lse_fitted)
            lse_ready_at_ = NEVER;
        else if (lse_ready_at_ == NEVER)
            lse_ready_at_ = board_.timeline.now() + board_.settings.lse_startup;
    }
    update_rtc_clock();
}

void BackupDomain::lose_backup() {
    supply_lost_ = true;
    // With main power on, VDD keeps the domain alive until the power goes.
    if (!main_power_) {
        settle();
        alive_ = false;
        update_rtc_clock();
    }
}

// ---- the RTC core, computed from the time -------------------------------------------------

namespace {

// Advances counter and divider by e edges in constant time. With prl = 3, div = 1 and e = 7, two
// edges reach the first increment, the other five give one more with remainder 1, so cnt grows by
// 2 and div ends at 2.
void count_edges(std::uint32_t& cnt, std::uint32_t& div, std::uint32_t prl, std::uint64_t e) {
    // Reaching 0 exactly does not advance the counter; that takes one more edge.
    if (e <= div) {
        div -= static_cast<std::uint32_t>(e);
        return;
    }
    // The divider counts down to 0; the next edge reloads it and advances the counter, so the
    // counter advances once every prl + 1 edges.
    e -= std::uint64_t(div) + 1;
    // Widened to 64 bits like e, since a long time without a settle can span more edges than 32
    // bits hold.
    std::uint64_t period = std::uint64_t(prl) + 1;
    cnt += static_cast<std::uint32_t>(1 + e / period);
    div = prl - static_cast<std::uint32_t>(e % period);
}

}  // namespace

// The write ends on the third edge after leaving configuration mode, or after the clock starts if
// that is later. From cycle 1000, where 4 edges have passed, it ends at edge 7, cycle 1709. While
// RTCCLK is off it has no end, so RTOFF stays low.
Cycles BackupDomain::write_done_at() const {
    if (!writing_ || clk_on_ == NEVER) return NEVER;
    Cycles from = std::max(write_from_, clk_on_);
    return lse_edge_time(lse_edges_by(from) + RTC_WRITE_CYCLES);
}

// Computes the core's registers at t, which must not lie before base_at_, from the snapshot. A
// write ending by t splits the span: edges up to its end use the old prescaler, the later ones the
// new.
BackupDomain::Core BackupDomain::core_at(Cycles t) const {
    Core s = core_;
    // A stopped clock leaves the snapshot unchanged, so the counter holds its value.
    if (clk_on_ == NEVER) return s;
    Cycles from = std::max(base_at_, clk_on_);
    if (writing_) {
        Cycles done = write_done_at();
        if (done <= t) {
            if (done > from)
                count_edges(s.cnt, s.div, s.prl, lse_edges_by(done) - lse_edges_by(from));
            const Staged& w = pending_;
            if (w.mask & (1u << CNTH | 1u << CNTL)) {
                // A half that was not written keeps the value the running counter has at this
                // moment, not the one it had when the write was staged. Writing CNTH = 2 over a
                // count of 0x00010005 gives 0x00020005.
                std::uint32_t hi = (w.mask & 1u << CNTH) ? w.value[CNTH] : s.cnt >> 16;
                std::uint32_t lo = (w.mask & 1u << CNTL) ? w.value[CNTL] : s.cnt & 0xFFFFu;
                s.cnt = hi << 16 | lo;
            }
            if (w.mask & (1u << PRLH | 1u << PRLL)) {
                // The prescaler has 20 bits, so only four bits of its upper half count.
                std::uint32_t hi = (w.mask & 1u << PRLH) ? (w.value[PRLH] & 0xFu) : s.prl >> 16;
                std::uint32_t lo = (w.mask & 1u << PRLL) ? w.value[PRLL] : s.prl & 0xFFFFu;
                s.prl = hi << 16 | lo;
            }
            if (w.mask & (1u << ALRH | 1u << ALRL)) {
                std::uint32_t hi = (w.mask & 1u << ALRH) ? w.value[ALRH] : s.alr >> 16;
                std::uint32_t lo = (w.mask & 1u << ALRL) ? w.value[ALRL] : s.alr & 0xFFFFu;
                s.alr = hi << 16 | lo;
            }
            // The divider is reloaded after any change of the prescaler or the counter.
            if (w.mask & (1u << CNTH | 1u << CNTL | 1u << PRLH | 1u << PRLL)) s.div = s.prl;
            from = std::max(from, done);
        }
    }
    if (t > from) count_edges(s.cnt, s.div, s.prl, lse_edges_by(t) - lse_edges_by(from));
    return s;
}

// True once latched, or once an RTCCLK edge has come after the last clear. Nothing needs to be
// scheduled to set the flag.
bool BackupDomain::rsf_at(Cycles t) const {
    return rsf_ || (clk_on_ != NEVER && edge_between(std::max(rsf_from_, clk_on_), t));
}

// Works like rsf_at but is not cleared by a firmware write to RTC_CRL, so clearing RSF does not
// make counter reads return 0 again.
bool BackupDomain::synced_at(Cycles t) const {
    return synced_ || (clk_on_ != NEVER && edge_between(std::max(synced_from_, clk_on_), t));
}

// Folds the time since the last snapshot into the stored state. The flags are latched too, because
// a later change of clk_on_ would otherwise lose edges already seen.
void BackupDomain::settle() {
    Cycles now = board_.timeline.now();
    bool done = writing_ && write_done_at() <= now;
    bool rsf = rsf_at(now), synced = synced_at(now);
    core_ = core_at(now);
    base_at_ = now;
    // Only after core_at has run: it needs writing_ and pending_ to apply the finished write.
    // Clearing them keeps the write from being applied twice.
    if (done) {
        writing_ = false;
        pending_ = Staged{};
    }
    rsf_ = rsf;
    synced_ = synced;
}

void BackupDomain::update_rtc_clock() {
    // RTCCLK needs a living domain out of reset, RTCEN, the LSE selected as source, and an
    // oscillator that is on and will become ready.
    bool on = alive_ && !(bdcr_ & RCC_BDCR_BDRST) && (bdcr_ & RCC_BDCR_RTCEN) &&
              (bdcr_ & RCC_BDCR_RTCSEL) == RCC_BDCR_RTCSEL_0 && (bdcr_ & RCC_BDCR_LSEON) &&
              lse_ready_at_ != NEVER;
    // A start time already set is kept, so repeated calls do not shift the count. It may lie in
    // the future: with the LSE ready at 5000 and the call at 1000, the RTC starts at 5000.
    if (!on)
        clk_on_ = NEVER;
    else if (clk_on_ == NEVER)
        clk_on_ = std::max(board_.timeline.now(), lse_ready_at_);
}

// ---- RCC_BDCR ---------------------------------------------------------------------------

bool BackupDomain::lse_ready() const {
    return (bdcr_ & RCC_BDCR_LSEON) && board_.timeline.now() >= lse_ready_at_;
}

bool BackupDomain::rtc_clock_running() const {
    return clk_on_ != NEVER && board_.timeline.now() >= clk_on_;
}

// LSERDY is never stored in bdcr_ but added here from the time, so it appears without any event.
std::uint32_t BackupDomain::bdcr() const {
    return bdcr_ | (lse_ready() ? RCC_BDCR_LSERDY : 0u);
}

std::uint32_t BackupDomain::read_bdcr() {
    ++bdcr_reads_;
    return bdcr();
}

void BackupDomain::write_bdcr(std::uint32_t value) {
    note("RCC_BDCR", value);
    // Restarts the count even if the write is refused below.
    bdcr_reads_ = 0;
    if (!dbp()) {
        board_.report_fault("RCC_BDCR: write of 0x%08X without DBP in PWR_CR: ignored", value);
        return;
    }
    // The code below may stop the clock, so the edges counted so far must be saved under the old
    // settings.
    settle();
    std::uint32_t old = bdcr_;
    if ((value & RCC_BDCR_BDRST) && !(old & RCC_BDCR_BDRST)) {
        fresh();
        // After fresh, which zeroes bdcr_.
        bdcr_ = RCC_BDCR_BDRST;  // the domain stays in reset until BDRST is cleared
        update_rtc_clock();
        return;
    }
    // While in reset, bits other than BDRST are discarded, even in the write that clears BDRST.
    // LSEON and the clock selection therefore need a further write.
    if (old & RCC_BDCR_BDRST) {
        bdcr_ = value & RCC_BDCR_BDRST;
        return;
    }

    std::uint32_t next = value & (RCC_BDCR_LSEON | RCC_BDCR_RTCEN);
    // LSEBYP can be written only while the LSE is off.
    if (!(old & RCC_BDCR_LSEON))
        next |= value & RCC_BDCR_LSEBYP;
    else
        next |= old & RCC_BDCR_LSEBYP;
    if ((next & RCC_BDCR_LSEBYP) && !(old & RCC_BDCR_LSEBYP))
        board_.report_fault("RCC_BDCR: LSEBYP (external 32 kHz clock) is not fitted on this board");

    // RTCSEL can be set once; only a backup domain reset makes it writable again. Clearing it
    // once it is set does nothing.
    std::uint32_t sel_old = old & RCC_BDCR_RTCSEL, sel_new = value & RCC_BDCR_RTCSEL;
    // The first nonzero selection is stored even if it is not the LSE, but then update_rtc_clock
    // leaves the RTC stopped.
    if (sel_old == 0) {
        next |= sel_new;
        if (sel_new != 0 && sel_new != RCC_BDCR_RTCSEL_0)
            board_.report_fault("RCC_BDCR: RTCSEL = %u selects a clock this board does not model",
                                unsigned(sel_new >> 8));
    } else {
        next |= sel_old;
        if (sel_new != 0 && sel_new != sel_old)
            board_.report_fault(
                "RCC_BDCR: RTCSEL change from %u to %u ignored (set once until a backup domain "
                "reset)",
                unsigned(sel_old >> 8), unsigned(sel_new >> 8));
    }

    // Only the change from off to on starts the startup time. Rewriting LSEON while it is set, for
    // example to add RTCEN, does not delay readiness.
    if ((next & RCC_BDCR_LSEON) && !(old & RCC_BDCR_LSEON))
        lse_ready_at_ = board_.settings.lse_fitted
                            ? board_.timeline.now() + board_.settings.lse_startup
                            : NEVER;
    else if (!(next & RCC_BDCR_LSEON))
        lse_ready_at_ = NEVER;
    bdcr_ = next;
    update_rtc_clock();
}

// ---- PWR ----------------------------------------------------------------------------------

std::uint32_t BackupDomain::pwr_read(std::uint32_t off) {
    // Tested here as well as in pwr_peek, because peek returns a plain 0 for a gated clock and the
    // fault would go unreported.
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_PWREN)) {
        board_.report_fault("PWR: read at offset 0x%02X while its clock (PWREN) is off", off);
        return 0;
    }
    std::optional<std::uint32_t> v = pwr_peek(off);
    if (!v) board_.report_fault("PWR: read at unmodelled offset 0x%03X", off);
    return v.value_or(0);
}

std::optional<std::uint32_t> BackupDomain::pwr_peek(std::uint32_t off) const {
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_PWREN)) return 0;
    switch (off) {
        case 0x00:
            return pwr_cr_;
        case 0x04:
            return pwr_csr_;
        default:
            return std::nullopt;
    }
}

void BackupDomain::pwr_write(std::uint32_t off, std::uint32_t value) {
    if (off == 0x00) note("PWR_CR", value);
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_PWREN)) {
        board_.report_fault(
            "PWR: write of 0x%08X at offset 0x%02X while its clock (PWREN) is off: "
            "ignored",
            value, off);
        return;
    }
    switch (off) {
        // CWUF and CSBF (bits 2, 3) clear flags and read as 0.
        case 0x00:
            pwr_cr_ = value & 0x1F3u;
            return;
        case 0x04:
            pwr_csr_ = value & (1u << 8);
            return;  // EWUP
        default:
            board_.report_fault("PWR: write at unmodelled offset 0x%03X", off);
    }
}

// ---- BKP ----------------------------------------------------------------------------------

std::uint32_t BackupDomain::bkp_read(std::uint32_t off) {
    if (!clocks_on()) {
        board_.report_fault("BKP: read at offset 0x%02X while the PWREN/BKPEN clocks are off", off);
        return 0;
    }
    std::optional<std::uint32_t> v = bkp_peek(off);
    if (!v) board_.report_fault("BKP: read at unmodelled offset 0x%03X", off);
    return v.value_or(0);
}

std::optional<std::uint32_t> BackupDomain::bkp_peek(std::uint32_t off) const {
    if (!clocks_on()) return 0;
    // Offset 0x04 is DR1 and 0x28 is DR10, so off / 4 gives 1 to 10 and element 0 of the array is
    // not reached.
    if (off >= 0x04 && off <= 0x28) return dr_[off / 4];
    switch (off) {
        case 0x2C:
            return bkp_rtccr_;
        case 0x30:
            return bkp_cr_;
        case 0x34:
            return bkp_csr_;
        default:
            return std::nullopt;
    }
}

void BackupDomain::bkp_write(std::uint32_t off, std::uint32_t value) {
    char name[16];
    if (off >= 0x04 && off <= 0x28)
        std::snprintf(name, sizeof name, "BKP_DR%u", unsigned(off / 4));
    else
        std::snprintf(name, sizeof name, "BKP+0x%02X", unsigned(off));
    // Formatted before the checks because the journal and both refusal messages use the name; the
    // journal entry copies it into a string.
    note(name, value);
    if (!clocks_on()) {
        board_.report_fault("%s: write of 0x%04X while the PWREN/BKPEN clocks are off: ignored",
                            name, value);
        return;
    }
    if (!dbp()) {
        board_.report_fault("%s: write of 0x%04X without DBP in PWR_CR: ignored", name, value);
        return;
    }
    if (off >= 0x04 && off <= 0x28) {
        dr_[off / 4] = static_cast<std::uint16_t>(value);
        return;
    }
    switch (off) {
        case 0x2C:
            bkp_rtccr_ = static_cast<std::uint16_t>(value & 0x3FFu);
            return;
        case 0x30:
            bkp_cr_ = static_cast<std::uint16_t>(value & 3u);
            return;
        case 0x34:
            bkp_csr_ = static_cast<std::uint16_t>(value & 0x4u);
            return;
        default:
            board_.report_fault("BKP: write at unmodelled offset 0x%03X", off);
    }
}

std::uint16_t BackupDomain::bkp(unsigned n) const {
    return n >= 1 && n <= 10 ? dr_[n] : 0;
}

void BackupDomain::set_bkp(unsigned n, std::uint16_t value) {
    // Register numbers outside 1 to 10 are ignored.
    if (n >= 1 && n <= 10) dr_[n] = value;
}

// ---- RTC ----------------------------------------------------------------------------------

bool BackupDomain::rtc_write_in_progress() const {
    // Compares with the time instead of trusting writing_ alone, which can stay set after the
    // write has ended until the next settle.
    return writing_ && write_done_at() > board_.timeline.now();
}

bool BackupDomain::rtc_configuration_mode() const {
    return cnf_;
}

std::uint32_t BackupDomain::rtc_counter() const {
    return core_at(board_.timeline.now()).cnt;
}
std::uint32_t BackupDomain::rtc_prescaler() const {
    return core_at(board_.timeline.now()).prl;
}
std::uint32_t BackupDomain::rtc_divider() const {
    return core_at(board_.timeline.now()).div;
}

// Settling first moves the base to now; otherwise edges from before the call would be added to the
// new value. A register write still in progress is not cancelled and can replace this count when
// it ends.
void BackupDomain::set_rtc_counter(std::uint32_t seconds) {
    settle();
    core_.cnt = seconds;
    core_.div = core_.prl;
}

Cycles BackupDomain::rtc_next_increment() const {
    if (clk_on_ == NEVER) return NEVER;
    Cycles now = board_.timeline.now();
    Core s = core_at(now);
    Cycles from = std::max(now, clk_on_);
    // The counter advances one edge after the divider reaches 0. From time 0 with div = 0x7FFF
    // that is edge 32768, at cycle 8000000.
    Cycles next = lse_edge_time(lse_edges_by(from) + s.div + 1);
    Cycles done = write_done_at();
    // A write ending first may reload the divider or change the counter, so the time is worked out
    // again from the state it leaves. An increment due before its end is unaffected.
    if (writing_ && done > now && next >= done) {
        Core after = core_at(done);
        next = lse_edge_time(lse_edges_by(done) + after.div + 1);
    }
    return next;
}

std::uint32_t BackupDomain::rtc_read(std::uint32_t off) {
    if (!clocks_on()) {
        board_.report_fault("%s: read while the PWREN/BKPEN clocks are off (reads 0)",
                            rtc_name(off));
        return 0;
    }
    Cycles now = board_.timeline.now();
    // Covers RTC_DIVH to RTC_CNTL, the registers that need synchronisation.
    bool counter = off >= 0x10 && off <= 0x1C;
    // After a reset the interface shows the core's registers only from the first RTC clock
    // edge on; before it a read is corrupted (mostly 0).
    if (counter && clk_on_ != NEVER && !synced_at(now))
        board_.report_fault(
            "%s: read before the first RTC clock edge after reset (reads 0); "
            "wait for RSF first",
            rtc_name(off));
    std::optional<std::uint32_t> v = rtc_peek(off);
    if (!v) board_.report_fault("RTC: read at unmodelled offset 0x%03X", off);
    return v.value_or(0);
}

std::optional<std::uint32_t> BackupDomain::rtc_peek(std::uint32_t off) const {
    if (!clocks_on()) return 0;
    Cycles now = board_.timeline.now();
    switch (off) {
        case 0x00:
            return crh_;
        case 0x04: {
            std::uint32_t v = cnf_ ? RTC_CRL_CNF : 0u;
            if (rsf_at(now)) v |= RTC_CRL_RSF;
            // RTOFF is the inverse of a write in progress, so it reads 1 when idle.
            if (!rtc_write_in_progress()) v |= RTC_CRL_RTOFF;
            return v;
        }
        case 0x08:
        case 0x0C:
        case 0x20:
        case 0x24:
            return 0;  // prescaler load and alarm are write-only
        case 0x10:
        case 0x14:
        case 0x18:
        case 0x1C: {
            // With RTCCLK stopped this test is skipped and the frozen values are returned, since
            // no edge could ever synchronise them.
            if (clk_on_ != NEVER && !synced_at(now)) return 0;
            Core s = core_at(now);
            switch (off) {
                case 0x10:
                    return s.div >> 16;
                case 0x14:
                    return s.div & 0xFFFFu;
                case 0x18:
                    return s.cnt >> 16;
                default:
                    return s.cnt & 0xFFFFu;
            }
        }
        default:
            return std::nullopt;
    }
}

void BackupDomain::rtc_write(std::uint32_t off, std::uint32_t value) {
    const char* name = rtc_name(off);
    note(name, value);
    if (!clocks_on()) {
        board_.report_fault("%s: write of 0x%04X while the PWREN/BKPEN clocks are off: ignored",
                            name, value);
        return;
    }
    if (!dbp()) {
        board_.report_fault("%s: write of 0x%04X without DBP in PWR_CR: ignored", name, value);
        return;
    }
    // Applies to every RTC register, CRL included. If the clock is off, the write cannot end and
    // further writes stay refused until RTCCLK runs.
    if (rtc_write_in_progress()) {
        board_.report_fault(
            "%s: write of 0x%04X while RTOFF is low (the last write is still "
            "being carried out): ignored",
            name, value);
        return;
    }
    // A write that has ended may still sit in pending_. It must reach core_ now, or leaving
    // configuration mode below would overwrite it.
    settle();
    Cycles now = board_.timeline.now();
    switch (off) {
        case 0x00:
            crh_ = static_cast<std::uint16_t>(value & 7u);
            if (crh_) board_.report_fault("RTC_CRH = 0x%X: RTC interrupts are not modelled", crh_);
            return;
        case 0x04: {
            // RSF (and the other flags) are cleared by writing 0; writing 1 keeps them.
            if (!(value & RTC_CRL_RSF)) {
                rsf_ = false;
                // Restarts the wait, so RSF returns with the first edge after now. Writing CNF
                // alone has this effect too, because its RSF bit is 0.
                rsf_from_ = now;
            }
            bool cnf = value & RTC_CRL_CNF;
            // Only the change from set to clear starts a write, and it takes its three cycles even
            // if nothing was staged.
            if (cnf_ && !cnf) {
                // Leaving configuration mode carries out what was written in it.
                writing_ = true;
                write_from_ = now;
                pending_ = staged_;
                staged_ = Staged{};
            }
            cnf_ = cnf;
            return;
        }
        case 0x10:
        case 0x14:
            board_.report_fault("%s is read-only: write ignored", name);
            return;
        default:
            break;
    }
    int index = staged_index(off);
    if (index < 0) {
        board_.report_fault("RTC: write at unmodelled offset 0x%03X", off);
        return;
    }
    if (!cnf_) {
        board_.report_fault("%s: write of 0x%04X outside configuration mode (CNF clear): ignored",
                            name, value);
        return;
    }
    // Writing the same half twice keeps the last value. The core stays unchanged until CNF is
    // cleared, so both halves of a register take effect together.
    staged_.mask |= 1u << index;
    staged_.value[index] = static_cast<std::uint16_t>(value);
}

}  // namespace sim
