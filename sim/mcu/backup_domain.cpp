#include "sim/mcu/backup_domain.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

BackupDomain::BackupDomain(Board& board) : board_(board) {}
std::uint32_t BackupDomain::read_bdcr() { return 0; }
void BackupDomain::write_bdcr(std::uint32_t) {
    board_.report_fault("RCC_BDCR: not modelled yet");
}
void BackupDomain::system_reset() {}
void BackupDomain::power_off() {}
void BackupDomain::power_on() {}
void BackupDomain::lose_backup() {}
std::uint32_t BackupDomain::rtc_counter() const { return 0; }
void BackupDomain::set_rtc_counter(std::uint32_t) {}
std::uint16_t BackupDomain::bkp(unsigned) const { return 0; }
void BackupDomain::set_bkp(unsigned, std::uint16_t) {}

}  // namespace sim
