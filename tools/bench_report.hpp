// `vemlik-sim --bench` (make bench): a report of figures, one a line (`name: value unit`),
// to compare between commits: the image's sizes, the profile of a standard run, the
// bench's own speed. A report, not a test: nothing in it fails on a slow machine.
//
// More figures: write a FigureSource and add it to the list in figure_sources()
// (bench_report.cpp). Each source gets the engine after the sources before it have run
// (powered, the standard run done), and adds its figures with a prefix of its own. To cost
// a firmware function, bring the core to rest (engine.run_until_idle) and engine.call() it:
// the CallResult gives its own instructions and cycles, without the interrupts taken.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "bench/engine.hpp"

namespace tools {

struct Figure {
    std::string name;
    double value;
    std::string unit;
    int decimals;
};

class Figures {
  public:
    void add(std::string name, double value, std::string unit, int decimals = 0) {
        list_.push_back({std::move(name), value, std::move(unit), decimals});
    }
    const std::vector<Figure>& list() const { return list_; }

  private:
    std::vector<Figure> list_;
};

using FigureSource = void (*)(bench::Engine& engine, Figures& figures);

// The figures of a profile, named PREFIX.figure.
void add_profile_figures(const bench::Profile& p, const std::string& prefix, Figures& figures);

// Runs every source in order and prints the figures; returns the exit status.
int run_bench(bench::Engine& engine, std::ostream& out);

}  // namespace tools
