// The firmware's register map against the models' register tables, which are written from
// the reference manual independently of it: every register the firmware names must be a
// register of a model, at the same address. A wrong offset in either shows here.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hw/registers.hpp"
#include "sim/mcu/board.hpp"

namespace {

// Every register of every table-described model on the bus, by name, with its address.
std::map<std::string, std::uint32_t> model_registers(const sim::Board& board) {
    std::map<std::string, std::uint32_t> out;
    for (const sim::Bus::Range& r : board.bus.ranges()) {
        const auto* device = dynamic_cast<const sim::RegisterDevice*>(r.device);
        if (!device) continue;
        for (const sim::RegisterDevice::Layout& reg : device->layout()) {
            EXPECT_LT(reg.offset, r.size) << reg.name << " lies outside its block";
            EXPECT_TRUE(out.emplace(reg.name, r.base + reg.offset).second)
                << reg.name << " is in two tables";
        }
    }
    return out;
}

struct Named {
    std::string name;
    std::uint32_t address;
};

#define REG(r)     \
    Named {        \
#r, r.addr \
    }

std::vector<Named> firmware_registers() {
    std::vector<Named> regs = {
        REG(RCC_CR),      REG(RCC_CFGR),    REG(RCC_APB2RSTR), REG(RCC_APB1RSTR), REG(RCC_AHBENR),
        REG(RCC_APB2ENR), REG(RCC_APB1ENR), REG(RCC_BDCR),     REG(RCC_CSR),      REG(FLASH_ACR),
        REG(GPIOA_CRL),   REG(GPIOA_CRH),   REG(GPIOA_IDR),    REG(GPIOA_ODR),    REG(GPIOA_BSRR),
        REG(GPIOA_BRR),   REG(GPIOB_CRL),   REG(GPIOB_CRH),    REG(GPIOB_IDR),    REG(GPIOB_ODR),
        REG(GPIOB_BSRR),  REG(GPIOB_BRR),   REG(TIM2_CR1),     REG(TIM2_SMCR),    REG(TIM2_DIER),
        REG(TIM2_SR),     REG(TIM2_CCMR1),  REG(TIM2_CCER),    REG(TIM2_CNT),     REG(TIM2_PSC),
        REG(TIM2_ARR),    REG(TIM2_CCR1),   REG(TIM3_CR1),     REG(TIM3_CCMR1),   REG(TIM3_CCER),
        REG(TIM3_CNT),    REG(TIM3_PSC),    REG(TIM3_ARR),     REG(TIM3_CCR1),    REG(TIM3_CCR2),
        REG(ADC1_SR),     REG(ADC1_CR1),    REG(ADC1_CR2),     REG(ADC1_SMPR2),   REG(ADC1_SQR1),
        REG(ADC1_SQR3),   REG(ADC1_DR),     REG(PWR_CR),       REG(RTC_CRL),      REG(RTC_PRLH),
        REG(RTC_PRLL),    REG(RTC_CNTH),    REG(RTC_CNTL),     REG(IWDG_KR),      REG(IWDG_PR),
        REG(IWDG_RLR),
    };
    for (std::uint32_t n = 1; n <= 10; ++n)
        regs.push_back({"BKP_DR" + std::to_string(n), BKP_DR[n].addr});
    return regs;
}

#undef REG

TEST(RegisterMap, EveryFirmwareRegisterIsAModelRegisterAtTheSameAddress) {
    sim::Board board;
    const auto models = model_registers(board);
    for (const Named& fw : firmware_registers()) {
        auto it = models.find(fw.name);
        if (it == models.end()) {
            ADD_FAILURE() << fw.name << " is in no model's table";
            continue;
        }
        EXPECT_EQ(it->second, fw.address)
            << std::hex << fw.name << ": model 0x" << it->second << ", firmware 0x" << fw.address;
    }
}

// The other way round: at each firmware register's address the bus finds the model that
// names it, so that a block mapped at a wrong base shows as well.
TEST(RegisterMap, TheBusRoutesEachFirmwareRegisterToTheModelThatNamesIt) {
    sim::Board board;
    for (const Named& fw : firmware_registers()) {
        const sim::Bus::Range* r = board.bus.find(fw.address);
        ASSERT_NE(r, nullptr) << fw.name;
        const auto* device = dynamic_cast<const sim::RegisterDevice*>(r->device);
        ASSERT_NE(device, nullptr) << fw.name;
        bool named = false;
        for (const auto& reg : device->layout())
            named |= reg.name == fw.name && r->base + reg.offset == fw.address;
        EXPECT_TRUE(named) << fw.name << " is not where " << device->name() << " has it";
    }
}

}  // namespace
