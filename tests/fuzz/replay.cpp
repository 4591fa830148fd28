// Runs a fuzz target without libFuzzer, for the short run in `make test`: every file of the
// corpus given (files or directories), then a number of seeded mutations of them (bytes
// flipped, inserted, removed, cut, spliced from another input). The same seed gives the
// same inputs; a failing one is written out so that it can be replayed and kept.
//   replay [--mutations N] [--seed S] [--max-size BYTES] PATH...
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng, std::size_t max_size) {
    auto pick = [&](std::size_t n) { return n ? std::size_t(rng() % n) : 0; };
    Bytes b = corpus[pick(corpus.size())];
    unsigned steps = 1 + unsigned(rng() % 8);
    for (unsigned k = 0; k < steps; ++k) {
        switch (rng() % 6) {
            case 0:  // a byte changed
                if (!b.empty()) b[pick(b.size())] = std::uint8_t(rng());
                break;
            case 1:  // a bit flipped
                if (!b.empty()) b[pick(b.size())] ^= std::uint8_t(1u << (rng() % 8));
                break;
            case 2:  // a byte inserted
                if (b.size() < max_size)
                    b.insert(b.begin() + long(pick(b.size() + 1)), std::uint8_t(rng()));
                break;
            case 3:  // a run removed
                if (!b.empty()) {
                    std::size_t at = pick(b.size());
                    std::size_t len = std::min(b.size() - at, 1 + pick(16));
                    b.erase(b.begin() + long(at), b.begin() + long(at + len));
                }
                break;
            case 4:  // cut short
                b.resize(pick(b.size() + 1));
                break;
            case 5: {  // a piece of another input copied in
                const Bytes& o = corpus[pick(corpus.size())];
                if (o.empty() || b.empty()) break;
                std::size_t from = pick(o.size()), len = std::min(o.size() - from, 1 + pick(64));
                std::size_t at = pick(b.size());
                for (std::size_t i = 0; i < len && at + i < b.size(); ++i) b[at + i] = o[from + i];
                break;
            }
        }
    }
    if (b.size() > max_size) b.resize(max_size);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long mutations = 0;
    std::uint64_t seed = 1;
    std::size_t max_size = 1 << 20;
    std::vector<Bytes> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--mutations" || a == "--seed" || a == "--max-size") && i + 1 < argc) {
            unsigned long long v = std::strtoull(argv[++i], nullptr, 0);
            if (a == "--mutations") mutations = v;
            if (a == "--seed") seed = v;
            if (a == "--max-size") max_size = v;
            continue;
        }
        std::filesystem::path p(a);
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());  // the same order on every machine
            for (const auto& f : files) corpus.push_back(read_file(f));
        } else if (std::filesystem::is_regular_file(p)) {
            corpus.push_back(read_file(p));
        } else {
            std::cerr << "replay: " << a << ": no such file or directory\n";
            return 2;
        }
    }
    if (corpus.empty()) {
        std::cerr << "replay: no corpus\n";
        return 2;
    }
    for (const Bytes& b : corpus) LLVMFuzzerTestOneInput(b.data(), b.size());
    std::mt19937_64 rng(seed);
    // Each mutation is written first: if the target dies on it, the input is there to
    // replay. One file, rewritten in place (opening a file per input costs more than most).
    const char* last = "replay-last-input";
    int fd = ::open(last, O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (unsigned long k = 0; k < mutations; ++k) {
        Bytes b = mutate(corpus, rng, max_size);
        if (fd >= 0 && (::ftruncate(fd, 0) != 0 ||
                        ::pwrite(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size()))) {
            ::close(fd);
            fd = -1;
        }
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    if (fd >= 0) ::close(fd);
    std::remove(last);
    std::cout << "replay: " << corpus.size() << " corpus inputs and " << mutations
              << " mutations (seed " << seed << ") ran clean\n";
    return 0;
}
