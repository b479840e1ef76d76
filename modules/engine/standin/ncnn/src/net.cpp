#include "ncnn/net.h"

namespace ncnn {

Blob::Blob() : producer(-1), consumer(-1) {}

struct NetPrivate {
    std::vector<Blob> blobs;
    std::vector<const char*> inputNames;
    std::vector<const char*> outputNames;
};

struct ExtractorPrivate {
    const Net* net = nullptr;
};

Net::Net() : d(std::make_unique<NetPrivate>()) {}
Net::~Net() = default;
int Net::load_param(const char*) { return -1; }
int Net::load_param_mem(const char*) { return -1; }
int Net::load_model(const char*) { return -1; }
void Net::clear() { d = std::make_unique<NetPrivate>(); }
const std::vector<Blob>& Net::blobs() const { return d->blobs; }
const std::vector<const char*>& Net::input_names() const { return d->inputNames; }
const std::vector<const char*>& Net::output_names() const { return d->outputNames; }
Extractor Net::create_extractor() const { return Extractor(this, d->blobs.size()); }

Extractor::Extractor(const Net* net, size_t) : d(std::make_unique<ExtractorPrivate>()) { d->net = net; }
Extractor::~Extractor() = default;
Extractor::Extractor(const Extractor& other) : d(std::make_unique<ExtractorPrivate>(*other.d)) {}
Extractor& Extractor::operator=(const Extractor& other) {
    *d = *other.d;
    return *this;
}
void Extractor::clear() {}
void Extractor::set_light_mode(bool) {}
void Extractor::set_num_threads(int) {}
int Extractor::input(const char*, const Mat&) { return -1; }
int Extractor::extract(const char*, Mat&, int) { return -1; }

}  // namespace ncnn
