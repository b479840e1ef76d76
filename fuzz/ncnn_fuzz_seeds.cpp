// Writes the seed corpora of the ncnn fuzz targets into <dir>/ncnn_param and
// <dir>/ncnn_bin: the seed model in fp32 and fp16, and a few small models.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "ncnn_fuzz_common.h"

int main(int argc, char **argv) {
    // Exactly one argument, the corpus root, is accepted; anything else prints the usage and
    // returns 2.
    if (argc != 2) {
        std::cerr << "usage: ncnn_fuzz_seeds <dir>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir / "ncnn_param");
    std::filesystem::create_directories(dir / "ncnn_bin");
    auto write = [](const std::filesystem::path &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    // The param text and both bin files come from one model, so each bin's weight sizes match the
    // layers that seed.param declares.
    const auto model = ncnn_fuzz::SeedModel();
    write(dir / "ncnn_param" / "seed.param", model_fixtures::NcnnParamText(model));
    write(dir / "ncnn_bin" / "seed_fp32.bin", model_fixtures::NcnnBinBytes(model));
    write(dir / "ncnn_bin" / "seed_fp16.bin", model_fixtures::NcnnBinBytes(model, model_fixtures::NcnnStorage::Fp16));
    // A hand-written param whose layers read no weights, covering splitting, slicing,
    // concatenation, permuting, reshaping, interpolation, padding and cropping; no bin file is
    // written for it.
    write(dir / "ncnn_param" / "shapes.param",
          "7767517\n9 10\nInput data 0 1 data 0=8 1=8 2=3\nSplit s 1 2 data a b\n"
          "Slice sl 1 2 a a0 a1 -23300=2,1,-233 1=0\nConcat cat 2 1 a0 a1 cat 0=0\n"
          "Permute p 1 1 cat p 0=3\nReshape r 1 1 p r 0=-1\nInterp i 1 1 b i 0=2 1=2.0 2=2.0\n"
          "Padding pad 1 1 i pad 0=1 1=1 2=1 3=1\nCrop c 1 1 pad out 0=1 1=1 3=4 4=4\n");
    return 0;
}
