// --vcd FILE: the pin trace of a run (sim/trace/vcd.hpp) written into a file as it runs.
#pragma once
#include <fstream>
#include <memory>
#include <string>

#include "sim/board/board.hpp"
#include "sim/trace/vcd.hpp"

namespace bench {

class VcdFile {
  public:
    // Creates (or empties) the file and starts the trace at the board's present time.
    // Throws Error, naming the file, when it cannot be written.
    VcdFile(sim::Board& board, const std::string& path);
    ~VcdFile();  // finish()
    VcdFile(const VcdFile&) = delete;
    VcdFile& operator=(const VcdFile&) = delete;

    void flush();  // everything up to the board's present time is in the file
    // The last time stamp; the file is closed. Returns what went wrong in writing it (a
    // full disk, say), or an empty text when the whole trace is in the file.
    std::string finish();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::ofstream out_;
    std::unique_ptr<sim::VcdWriter> writer_;
    std::string failure_;
    void note_failure();
};

}  // namespace bench
