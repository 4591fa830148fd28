// Independent watchdog: LSI at its nominal 40 kHz, key protocol, prescaler and reload.
// When its counter runs out it resets the core.
#pragma once
#include <cstdint>

#include "sim/mcu/bus.hpp"
#include "sim/mcu/timeline.hpp"

namespace sim {

class Board;

class Iwdg : public Device {
  public:
    explicit Iwdg(Board& board);
    void reset();

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const override;

    bool running() const { return running_; }
    std::uint64_t refreshes() const { return refreshes_; }
    Cycles last_refresh() const { return last_refresh_; }
    Cycles timeout() const;  // cycles from a refresh to the reset

  private:
    void reload();

    Board& board_;
    Timeline::EventId expiry_;
    bool running_ = false, unlocked_ = false;
    std::uint32_t pr_ = 0, rlr_ = 0xFFF;
    Cycles last_refresh_ = 0;
    std::uint64_t refreshes_ = 0;
};

}  // namespace sim
