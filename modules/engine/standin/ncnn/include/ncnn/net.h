// Network and extractor (stand-in for the ncnn library's Net): reads the text
// .param file and the .bin weights; OpenCV's dnn module computes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mat.h"
#include "option.h"

namespace ncnn {

class Blob {
public:
    Blob();

    std::string name;
    int producer;  // index of the layer that writes it
    int consumer;  // index of the last layer that reads it, -1 for an output
    Mat shape;     // not filled by the stand-in
};

class Extractor;
struct NetPrivate;

class Net {
public:
    Net();
    virtual ~Net();
    Net(const Net &) = delete;
    Net &operator=(const Net &) = delete;

    Option opt;

    // 0 on success, -1 on failure (logged with the file and the fault). A failed
    // load leaves an empty network whose extractions fail.
    int load_param(const char *protopath);
    int load_param_mem(const char *mem);
    int load_model(const char *modelpath);

    void clear();

    const std::vector<Blob> &blobs() const;
    const std::vector<const char *> &input_names() const;
    const std::vector<const char *> &output_names() const;

    Extractor create_extractor() const;

private:
    friend class Extractor;
    std::unique_ptr<NetPrivate> d;
};

struct ExtractorPrivate;

class Extractor {
public:
    virtual ~Extractor();
    Extractor(const Extractor &other);
    Extractor &operator=(const Extractor &other);

    void clear();
    void set_light_mode(bool enable);
    void set_num_threads(int num_threads);

    // 0 on success, -1 for an unknown blob name or an unsupported matrix.
    int input(const char *blob_name, const Mat &in);
    // Runs what the blob needs and copies it out as planar fp32; 0 on success,
    // -1 with the reason logged otherwise. `type` is accepted and ignored.
    int extract(const char *blob_name, Mat &feat, int type = 0);

protected:
    friend class Net;
    Extractor(const Net *net, size_t blob_count);

private:
    std::unique_ptr<ExtractorPrivate> d;
};

}  // namespace ncnn
