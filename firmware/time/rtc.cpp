#include "time/rtc.hpp"

#include "hw/cpu.hpp"
#include "hw/registers.hpp"

namespace {

constexpr std::uint32_t BACKUP_CLOCKS = RCC_APB1ENR_PWREN | RCC_APB1ENR_BKPEN;
// 32768 LSE cycles + 1 per count: the prescaler divides by its reload value plus one.
constexpr std::uint16_t RTC_RELOAD_HIGH = 0;
constexpr std::uint16_t RTC_RELOAD_LOW = 0x8000;
constexpr std::uint8_t BKP_FIRST = 1;
constexpr std::uint8_t BKP_LAST = 10;

// A new value can be written to the RTC only once the previous write has been carried out.
void wait_rtc_write_done() {
    while (!(RTC_CRL.read() & RTC_CRL_RTOFF)) {
    }
}

}  // namespace

// A call of its own, not folded into the start-up sequence: the sequence's test of its result
// keeps its own branch and line in the image (the coverage of the failure path reads it).
[[gnu::noinline]] std::int32_t rtc_start() {
    RCC_APB1ENR.set(BACKUP_CLOCKS);
    cpu::nop();
    PWR_CR.set(PWR_CR_DBP);
    cpu::nop();

    // Restart the 32.768 kHz oscillator and give it its start-up time, within a bound.
    RCC_BDCR.clear(RCC_BDCR_LSEON);
    cpu::nop();
    cpu::nop();
    RCC_BDCR.set(RCC_BDCR_LSEON);
    std::uint32_t polls = 0;
    while (!(RCC_BDCR.read() & RCC_BDCR_LSERDY)) {
        if (++polls == LSE_POLL_LIMIT) return -1;
    }

    RCC_BDCR.clear(RCC_BDCR_RTCSEL);
    RCC_BDCR.set(RCC_BDCR_RTCSEL_0);  // RTCSEL = 01: LSE
    RCC_BDCR.set(RCC_BDCR_RTCEN);

    // The RTC registers are valid once the APB1 interface has seen an RTC clock edge.
    RTC_CRL.clear(RTC_CRL_RSF);
    while (!(RTC_CRL.read() & RTC_CRL_RSF)) {
    }

    wait_rtc_write_done();
    RTC_CRL.set(RTC_CRL_CNF);
    RTC_PRLH.write(RTC_RELOAD_HIGH);
    RTC_PRLL.write(RTC_RELOAD_LOW);
    RTC_CRL.clear(RTC_CRL_CNF);  // the prescaler is loaded when configuration mode is left
    wait_rtc_write_done();
    return 0;
}

void rtc_enable_access() {
    RCC_APB1ENR.set(BACKUP_CLOCKS);
    PWR_CR.set(PWR_CR_DBP);
}

std::uint32_t rtc_read() {
    // The counter may carry from the low into the high half between the two reads: take the
    // low half again whenever the high half changed around it.
    std::uint16_t high = RTC_CNTH.read();
    for (;;) {
        std::uint16_t low = RTC_CNTL.read();
        std::uint16_t again = RTC_CNTH.read();
        if (again == high) return std::uint32_t(high) << 16 | low;
        high = again;
    }
}

void rtc_write(std::uint32_t seconds) {
    wait_rtc_write_done();
    RTC_CRL.set(RTC_CRL_CNF);
    wait_rtc_write_done();
    RTC_CNTH.write(static_cast<std::uint16_t>(seconds >> 16));
    RTC_CNTL.write(static_cast<std::uint16_t>(seconds));
    wait_rtc_write_done();
    RTC_CRL.clear(RTC_CRL_CNF);  // the counter is written when configuration mode is left
    wait_rtc_write_done();
}

void bkp_write(std::uint8_t index, std::uint16_t value) {
    if (index < BKP_FIRST || index > BKP_LAST) return;
    BKP_DR[index].write(value);
}

std::uint16_t bkp_read(std::uint8_t index) {
    if (index < BKP_FIRST || index > BKP_LAST) return 0;
    return BKP_DR[index].read();
}
