// The firmware's register map against the models' register tables, which are written from
// the reference manual independently of it: every register the firmware names must be a
// register of a model, at the same address. A wrong offset in either shows here.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "firmware_registers.hpp"
#include "sim/board/board.hpp"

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

TEST(RegisterMap, EveryFirmwareRegisterIsAModelRegisterAtTheSameAddress) {
    sim::Board board;
    const auto models = model_registers(board);
    for (const test::Named& fw : test::firmware_registers()) {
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
    for (const test::Named& fw : test::firmware_registers()) {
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
