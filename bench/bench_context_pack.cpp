// The packer of bench_context_archive.py: packs one context directory into the
// deployment archive in memory, as a deployment does, and reports its time, the
// archive's size and the process's peak resident memory before and after.
//
//     bench_context_pack DIR [OUT]     prints "seconds <s> bytes <n> hwm_before_kb <k> hwm_after_kb <k>"
//
// With OUT the archive is written there (to compare it with its peers).
#include "core/api/container_archive.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The peak resident set so far (VmHWM), in KiB.
long peak_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_context_pack DIR [OUT]\n");
        return 2;
    }
    const long before = peak_kb();
    const auto start = std::chrono::steady_clock::now();
    auto archive = orvex::api::container::package_context(argv[1]);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = peak_kb();
    if (!archive) {
        std::fprintf(stderr, "%s\n", archive.error().to_string().c_str());
        return 1;
    }
    if (argc == 3) std::ofstream(argv[2], std::ios::binary).write(archive->data(), static_cast<std::streamsize>(archive->size()));
    std::printf("seconds %.6f bytes %zu hwm_before_kb %ld hwm_after_kb %ld\n", secs, archive->size(), before, after);
    return 0;
}
