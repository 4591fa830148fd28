#include "bench/vcd.hpp"

#include <cerrno>
#include <cstring>

#include "bench/image.hpp"

namespace bench {

VcdFile::VcdFile(sim::Board& board, const std::string& path) : path_(path) {
    out_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out_) throw Error("cannot write " + path + ": " + std::strerror(errno));
    writer_ = std::make_unique<sim::VcdWriter>(board, out_);
}

VcdFile::~VcdFile() {
    finish();
}

void VcdFile::flush() {
    if (writer_) writer_->flush();
}

void VcdFile::finish() {
    if (!writer_) return;
    writer_->finish();
    writer_.reset();
    out_.close();
}

}  // namespace bench
