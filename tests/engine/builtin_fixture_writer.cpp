// Writes the two tiny model images that the built-in model test compiles in:
// <dir>/tiny_ptz.mnn (4 x 4 input, output "ptz_out") and
// <dir>/tiny_keensight.mnn (6 x 6 input, output "keensight_out").
#include <cstdio>
#include <exception>
#include <string>

#include "model_fixtures/mnn_writer.h"

namespace {

void WritePassThrough(const std::string &path, int side, const std::string &output) {
    model_fixtures::MnnModelWriter writer;
    writer.Input("in", {1, 3, side, side});
    writer.PassThrough("drop", "in", output);
    writer.Write(path);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    try {
        WritePassThrough(std::string(argv[1]) + "/tiny_ptz.mnn", 4, "ptz_out");
        WritePassThrough(std::string(argv[1]) + "/tiny_keensight.mnn", 6, "keensight_out");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
