/*
 * Builds ncnn-format model files for tests: NcnnModel layers become a text .param listing and a
 * binary .bin of their weight blobs. NcnnInput, NcnnLayerOf, NcnnConvolution and NcnnInnerProduct
 * assemble layers with their key=value params and weight lists. NcnnParamText and NcnnBinBytes
 * serialize a whole model, and WriteNcnnModel writes both files side by side under one base path.
 * The storage choice changes only how tagged blobs are encoded; untagged blobs are always raw
 * floats. Blobs follow layer order and, within a layer, the order of its weights list.
 */
#include "model_fixtures/ncnn_writer.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace model_fixtures {

namespace {

// Four-byte markers written before a tagged blob to mark how its values are stored; Append copies
// them in the machine's byte order.
constexpr std::uint32_t kTagFp16 = 0x01306B47;
constexpr std::uint32_t kTagInt8 = 0x000D4B38;
constexpr std::uint32_t kTagFp32 = 0x0002C056;

// Copies raw memory bytes, so numbers land in the host's native byte order.
void Append(std::string &out, const void *data, std::size_t size) { out.append(static_cast<const char *>(data), size); }

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so both a failed open and a short write raise.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

std::string NcnnParamText(const NcnnModel &model) {
    // A set, so a blob name produced by several layers counts once in the header; only tops are
    // counted, never bottoms.
    std::set<std::string> blobs;
    for (const auto &layer : model.layers) {
        blobs.insert(layer.tops.begin(), layer.tops.end());
    }
    std::ostringstream out;
    // Header: a fixed first line, then the layer count and the distinct blob count.
    out << "7767517\n" << model.layers.size() << ' ' << blobs.size() << '\n';
    for (const auto &layer : model.layers) {
        // Each layer line holds type, name, bottom and top counts, the bottom and top names, then
        // the params exactly as given.
        out << layer.type << ' ' << layer.name << ' ' << layer.bottoms.size() << ' ' << layer.tops.size();
        for (const auto &b : layer.bottoms) {
            out << ' ' << b;
        }
        for (const auto &t : layer.tops) {
            out << ' ' << t;
        }
        for (const auto &p : layer.params) {
            out << ' ' << p;
        }
        out << '\n';
    }
    return out.str();
}

std::string NcnnBinBytes(const NcnnModel &model, NcnnStorage storage) {
    std::string out;
    for (const auto &layer : model.layers) {
        for (const auto &blob : layer.weights) {
            // Half precision: the tag, then two bytes per value; an odd count gets two zero bytes
            // so the blob ends on a four-byte boundary, e.g. 3 values take 4 + 6 + 2 = 12 bytes.
            if (blob.tagged && storage == NcnnStorage::Fp16) {
                Append(out, &kTagFp16, 4);
                for (float v : blob.values) {
                    const std::uint16_t bits = cv::float16_t(v).bits();
                    Append(out, &bits, 2);
                }
                if (blob.values.size() % 2 != 0) {
                    out.append(2, '\0');
                }
                continue;
            }
            if (blob.tagged && storage == NcnnStorage::Int8) {
                Append(out, &kTagInt8, 4);
                for (float v : blob.values) {
                    // The fraction is dropped on conversion, so 2.7 is stored as 2.
                    out.push_back(static_cast<char>(static_cast<std::int8_t>(v)));
                }
                // Pads to a multiple of four: 5 values get 3 zero bytes, 8 values get none.
                out.append((4 - blob.values.size() % 4) % 4, '\0');
                continue;
            }
            if (blob.tagged) {
                // Fp32Tagged writes its own tag and any other remaining storage writes a zero tag;
                // either way raw floats follow.
                const std::uint32_t tag = storage == NcnnStorage::Fp32Tagged ? kTagFp32 : 0;
                Append(out, &tag, 4);
            }
            Append(out, blob.values.data(), blob.values.size() * sizeof(float));
        }
    }
    return out;
}

void WriteNcnnModel(const NcnnModel &model, const std::string &base, NcnnStorage storage) {
    WriteFile(base + ".param", NcnnParamText(model));
    WriteFile(base + ".bin", NcnnBinBytes(model, storage));
}

// Round-trips through half precision so tests can compare with the value an Fp16 .bin actually
// holds.
float Fp16Round(float value) { return static_cast<float>(cv::float16_t(value)); }

// The layer and its single top share the blob name; params 0, 1 and 2 carry width, height and
// channels.
NcnnLayer NcnnInput(const std::string &blob, int w, int h, int c) {
    return NcnnLayerOf("Input", blob, {}, {blob},
                       {"0=" + std::to_string(w), "1=" + std::to_string(h), "2=" + std::to_string(c)});
}

NcnnLayer NcnnLayerOf(const std::string &type, const std::string &name, std::vector<std::string> bottoms,
                      std::vector<std::string> tops, std::vector<std::string> params,
                      std::vector<NcnnWeights> weights) {
    return NcnnLayer{type, name, std::move(bottoms), std::move(tops), std::move(params), std::move(weights)};
}

NcnnLayer NcnnConvolution(const std::string &name, const std::string &bottom, const std::string &top, int outputs,
                          int kernel, int stride, int pad, int group, const std::vector<float> &weights,
                          const std::vector<float> &bias, std::vector<std::string> extraParams) {
    // Param 5 flags whether a bias is present, and param 6 is the weight element count, not a byte
    // count.
    std::vector<std::string> params{"0=" + std::to_string(outputs),
                                    "1=" + std::to_string(kernel),
                                    "3=" + std::to_string(stride),
                                    "4=" + std::to_string(pad),
                                    "5=" + std::to_string(bias.empty() ? 0 : 1),
                                    "6=" + std::to_string(weights.size())};
    // Only a group above one adds param 7 and switches the layer type to ConvolutionDepthWise.
    if (group > 1) {
        params.push_back("7=" + std::to_string(group));
    }
    params.insert(params.end(), extraParams.begin(), extraParams.end());
    // Weights are tagged so the storage mode applies to them; the bias, added only when non-empty,
    // stays untagged raw floats.
    std::vector<NcnnWeights> blobs{{true, weights}};
    if (!bias.empty()) {
        blobs.push_back({false, bias});
    }
    return NcnnLayerOf(group > 1 ? "ConvolutionDepthWise" : "Convolution", name, {bottom}, {top}, params, blobs);
}

NcnnLayer NcnnInnerProduct(const std::string &name, const std::string &bottom, const std::string &top, int outputs,
                           const std::vector<float> &weights, const std::vector<float> &bias) {
    // As for convolution: tagged weights, an optional untagged bias, param 1 flags the bias and
    // param 2 counts weight elements.
    std::vector<NcnnWeights> blobs{{true, weights}};
    if (!bias.empty()) {
        blobs.push_back({false, bias});
    }
    return NcnnLayerOf("InnerProduct", name, {bottom}, {top},
                       {"0=" + std::to_string(outputs), "1=" + std::to_string(bias.empty() ? 0 : 1),
                        "2=" + std::to_string(weights.size())},
                       blobs);
}

}  // namespace model_fixtures
