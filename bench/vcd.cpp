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
    note_failure();
}

std::string VcdFile::finish() {
    if (writer_) {
        writer_->finish();
        writer_.reset();
        out_.flush();
        note_failure();
        out_.close();
        note_failure();
    }
    return failure_;
}

void VcdFile::note_failure() {
    // The first failure is the one to report: later ones follow from it.
    if (failure_.empty() && out_.fail())
        failure_ = "writing " + path_ + " failed: " + std::strerror(errno ? errno : EIO);
}

}  // namespace bench
