// Writes the seed corpus of the MNN fuzz target into <dir>/mnn.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "mnn_fuzz_common.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mnn_fuzz_seeds <dir>\n";
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / "mnn";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "seed.mnn", std::ios::binary) << mnn_fuzz::SeedModel();
    return 0;
}
