#include "sim/mcu/iwdg.hpp"

#include "hw/registers.hpp"
#include "sim/mcu/board.hpp"

namespace sim {

Iwdg::Iwdg(Board& board) : board_(board) {
    expiry_ = board.timeline.add([this] {
        running_ = false;
        board_.rcc.note_watchdog_reset();
        board_.request_reset(ResetCause::Watchdog);
    });
    board.bus.map(0x4000'3000, 0x400, *this, "IWDG");
}

void Iwdg::reset() {
    running_ = unlocked_ = false;
    pr_ = 0;
    rlr_ = 0xFFF;
    board_.timeline.cancel(expiry_);
}

Cycles Iwdg::timeout() const {
    double divider = double(4u << (pr_ > 6 ? 6 : pr_));
    return static_cast<Cycles>((rlr_ + 1.0) * divider / board_.settings.lsi_hz * double(CORE_HZ));
}

void Iwdg::reload() {
    last_refresh_ = board_.timeline.now();
    ++refreshes_;
    board_.timeline.schedule(expiry_, last_refresh_ + timeout());
}

std::uint32_t Iwdg::read(std::uint32_t off, unsigned size) {
    std::optional<std::uint32_t> v = peek(off, size);
    if (!v) board_.report_fault("IWDG: read at unmodelled offset 0x%03X", off);
    return v.value_or(0);
}

std::optional<std::uint32_t> Iwdg::peek(std::uint32_t off, unsigned) const {
    switch (off & ~3u) {
        case 0x00:
            return 0;
        case 0x04:
            return pr_;
        case 0x08:
            return rlr_;
        case 0x0C:
            return 0;  // PVU/RVU: updates take effect at once here
        default:
            return std::nullopt;
    }
}

void Iwdg::write(std::uint32_t off, std::uint32_t value, unsigned) {
    switch (off & ~3u) {
        case 0x00:
            switch (value & 0xFFFFu) {
                case IWDG_KEY_UNLOCK:
                    unlocked_ = true;
                    return;
                case IWDG_KEY_REFRESH:
                    unlocked_ = false;
                    if (running_) reload();
                    return;
                case IWDG_KEY_START:
                    unlocked_ = false;
                    if (!running_) {
                        running_ = true;
                        reload();
                    }
                    return;
                default:
                    unlocked_ = false;
                    return;
            }
        case 0x04:
        case 0x08:
            if (!unlocked_) {
                board_.report_fault("IWDG: write to %s without the 0x5555 key: ignored",
                                    off == 4 ? "IWDG_PR" : "IWDG_RLR");
                return;
            }
            if ((off & ~3u) == 0x04)
                pr_ = value & 7u;
            else
                rlr_ = value & 0xFFFu;
            return;
        default:
            board_.report_fault("IWDG: write at unmodelled offset 0x%03X", off);
    }
}

}  // namespace sim
