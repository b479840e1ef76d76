// Model holder and inference sessions (stand-in for MNN's Interpreter): reads
// the FlatBuffers `.mnn` model; OpenCV's dnn module computes.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ErrorCode.hpp"
#include "MNNForwardType.h"
#include "Tensor.hpp"

namespace MNN {

struct ScheduleConfig {
    // Accepted and ignored: every tensor stays readable.
    std::vector<std::string> saveTensors;
    MNNForwardType type = MNN_FORWARD_CPU;
    union {
        int numThread = 4;
        int mode;
    };
    struct Path {
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        enum Mode { Op = 0, Tensor = 1 };
        Mode mode = Op;
    };
    Path path;
    MNNForwardType backupType = MNN_FORWARD_CPU;
    BackendConfig* backendConfig = nullptr;
};

class Session;
struct Content;

class Interpreter {
public:
    // Null when the file cannot be read or is not a model the stand-in can run;
    // the reason is logged. The buffer is copied.
    static Interpreter* createFromFile(const char* file);
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    static void destroy(Interpreter* net);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Builds the network and sizes every tensor from the model's input shapes.
    // Null (reason logged) when OpenCV refuses the network or a shape. The
    // thread count is OpenCV's, which is process-wide.
    Session* createSession(const ScheduleConfig& config);
    bool releaseSession(Session* session);
    // Drops the model data; sessions made before keep running.
    void releaseModel();

    // Runs the session; a failure (reason logged) leaves the outputs unchanged.
    ErrorCode runSession(Session* session) const;

    // Null for a name the session does not have.
    Tensor* getSessionInput(const Session* session, const char* name);
    Tensor* getSessionOutput(const Session* session, const char* name);
    // The model's `outputName` list, else the tensors no op consumes.
    const std::map<std::string, Tensor*>& getSessionOutputAll(const Session* session) const;
    const std::map<std::string, Tensor*>& getSessionInputAll(const Session* session) const;

    std::pair<const void*, size_t> getModelBuffer() const;
    const char* bizCode() const;

private:
    explicit Interpreter(Content* net);
    static Interpreter* Load(std::unique_ptr<Content> content);
    Content* mNet;
};

}  // namespace MNN
