// Stand-in for the vemlik-sim command line until the image engine is in: the front end over
// a board whose core does not run (time passes, the parts work, nothing executes).
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "bench/vcd.hpp"
#include "tools/frontend.hpp"

namespace {
class IdleRunner : public vemlik::DeviceRunner {
  public:
    sim::Board& board() override { return board_; }
    bool run_until(sim::Cycles t) override {
        board_.timeline.advance_to(t);
        return true;
    }
    void power_off() override { board_.power_off(); }
    void power_on() override { board_.power_on(); }

  private:
    sim::Board board_;
};
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vemlik-sim (stand-in: no image engine yet)"};
    std::string image, vcd;
    vemlik::FrontendOptions fe;
    app.add_option("--image", image, "firmware image (ignored by the stand-in)");
    app.add_option("--vcd", vcd, "write the pin trace to FILE");
    app.add_option("--speed", fe.speed, "simulated seconds per real second");
    CLI11_PARSE(app, argc, argv);
    IdleRunner runner;
    std::unique_ptr<bench::VcdFile> trace;
    if (!vcd.empty()) trace = std::make_unique<bench::VcdFile>(runner.board(), vcd);
    return vemlik::run_frontend(runner, fe);
}
