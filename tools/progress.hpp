// A progress line for the long runs (characterisation, soak, the arithmetic proof): items
// done of the total, the time taken and an estimate of the time left. On a terminal it is
// one line rewritten in place, a few times a second; elsewhere (a log, CI) a plain line at
// each tenth of the work (by weight), so that a log shows the pace without filling up.
#pragma once
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

namespace tools {

class Progress {
  public:
    using Clock = std::function<double()>;  // seconds, from any origin

    // `total_weight`: the sum of the items' weights, when they differ in cost (0: all alike).
    Progress(std::ostream& out, std::string label, std::string unit, std::uint64_t total,
             bool terminal, double total_weight = 0, Clock clock = steady_seconds)
        : out_(out),
          label_(std::move(label)),
          unit_(std::move(unit)),
          total_(total),
          total_weight_(total_weight > 0 ? total_weight : double(total)),
          terminal_(terminal),
          clock_(std::move(clock)),
          start_(clock_()) {
        if (terminal_) draw(start_);
    }

    // One item done; `weight` is its share of the estimate (1 when all items are alike).
    void advance(double weight = 1) {
        std::lock_guard<std::mutex> g(lock_);
        ++done_;
        weight_done_ += weight;
        double now = clock_();
        if (terminal_) {
            if (now - drawn_at_ >= REDRAW_S || done_ == total_) draw(now);
        } else {
            // A tenth by weight, so that the lines come at even steps of the estimate.
            int tenths = std::min(static_cast<int>(10 * weight_done_ / total_weight_), 9);
            if (done_ == total_) tenths = 10;
            if (tenths > tenths_) {
                tenths_ = tenths;
                out_ << line(now) << "\n" << std::flush;
            }
        }
    }

    // A line of its own (a finding, a result), above the progress line.
    void note(const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        if (terminal_) out_ << "\r\033[K";
        out_ << text << "\n";
        if (terminal_) draw(clock_());
        out_ << std::flush;
    }

    // Ends the progress line, leaving the last state on the screen.
    void finish() {
        std::lock_guard<std::mutex> g(lock_);
        if (terminal_) {
            draw(clock_());
            out_ << "\n" << std::flush;
        }
    }

    // "0:07", "12:40", "1:02:03".
    static std::string duration(double s) {
        auto t = static_cast<long long>(std::llround(std::max(0.0, s)));
        char buf[32];
        if (t >= 3600)
            std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
        else
            std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
        return buf;
    }

    // The text of the line as of `now`.
    std::string line(double now) const {
        double elapsed = now - start_;
        std::string s =
            label_ + ": " + std::to_string(done_) + "/" + std::to_string(total_) + " " + unit_;
        if (total_)
            s +=
                " (" + std::to_string(static_cast<int>(100 * weight_done_ / total_weight_)) + " %)";
        s += ", " + duration(elapsed) + " elapsed";
        if (done_ == total_)
            s += ", done";
        else if (weight_done_ > 0)
            s += ", about " + duration(elapsed * (total_weight_ - weight_done_) / weight_done_) +
                 " left";
        return s;
    }

    static double steady_seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

  private:
    static constexpr double REDRAW_S = 0.25;

    void draw(double now) {
        out_ << "\r\033[K" << line(now) << std::flush;
        drawn_at_ = now;
    }

    std::ostream& out_;
    std::string label_, unit_;
    std::uint64_t total_;
    double total_weight_;
    bool terminal_;
    Clock clock_;
    double start_;
    std::mutex lock_;
    std::uint64_t done_ = 0;
    double weight_done_ = 0;
    int tenths_ = 0;
    double drawn_at_ = -1e300;
};

}  // namespace tools
