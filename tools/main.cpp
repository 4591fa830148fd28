// vemlik-sim: the virtual device. Runs the firmware image on the simulated board, with a
// scenario script (--script), as a bench report (--bench), or interactively.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bench/engine.hpp"
#include "bench/vcd.hpp"
#include "tools/bench_report.hpp"
#include "tools/frontend.hpp"
#include "tools/scenario.hpp"

namespace {

// The image next to the host build: <exe dir>/../target/firmware.elf.
std::string default_image() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "build/target/firmware.elf";
    return (exe.parent_path() / ".." / "target" / "firmware.elf").lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) try {
    CLI::App app{"The Vemlik-9 virtual device: the firmware image on the simulated board"};
    std::string image = default_image();
    std::string script;
    bool bench_report = false;
    app.add_option("--image", image, "the firmware image (ELF)")->capture_default_str();
    auto* script_opt =
        app.add_option("--script", script, "run a scenario script (- for standard input)");
    app.add_flag("--bench", bench_report, "print the bench report (sizes, profile, speed)")
        ->excludes(script_opt);
    std::string vcd_path;
    double speed = 1.0;
    app.add_option("--vcd", vcd_path, "write the pin levels to FILE as a Value Change Dump");
    app.add_option("--speed", speed, "interactive: simulated seconds per real second")
        ->check(CLI::PositiveNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e);
        return status == 0 ? 0 : tools::SCENARIO_BAD;
    }

    try {
        sim::Board board;
        bench::Engine engine(board, image);
        std::unique_ptr<bench::VcdFile> vcd;
        if (!vcd_path.empty()) vcd = std::make_unique<bench::VcdFile>(board, vcd_path);
        if (bench_report) return tools::run_bench(engine, std::cout);
        if (!script.empty()) {
            if (script == "-")
                return tools::run_scenario(engine, std::cin, "-", std::cout, std::cerr);
            std::ifstream in(script);
            if (!in) {
                std::cerr << "vemlik-sim: cannot read " << script << "\n";
                return tools::SCENARIO_BAD;
            }
            return tools::run_scenario(engine, in, script, std::cout, std::cerr);
        }
        return tools::run_frontend(engine, {.image_path = image, .speed = speed});
    } catch (const bench::Error& e) {
        std::cerr << "vemlik-sim: " << e.what() << "\n";
        return tools::SCENARIO_BAD;
    }
} catch (const std::exception& e) {
    // Whatever escapes the steps above (a host resource exhausted, a library's own error)
    // still ends the run with a message and a failure status.
    std::cerr << "vemlik-sim: " << e.what() << "\n";
    return 1;
}
