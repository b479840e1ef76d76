#include "enroll_index.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "atomic_file.h"
#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

void AnnoyLibraryMessage(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::string message(text);
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    VX_LOG_DEBUG("Annoy: {}", message);
}

bool EnrollIndex::LoadChecked(const std::string &path, std::string &reason) {
    Clear();
    char *error = nullptr;
    const bool loaded = load(path.c_str(), false, &error);
    if (!loaded) {
        reason = error ? error : "cannot load the index";
        std::free(error);
        Clear();  // a failed load can leave the file open
        return false;
    }
    if (!CheckStructure(reason)) {
        Clear();
        return false;
    }
    return true;
}

bool EnrollIndex::CheckStructure(std::string &reason) const {
    const int nodes = _n_nodes;
    const int items = _n_items;
    if (items < 0 || items > nodes || _roots.empty()) {
        reason = "inconsistent item count";
        return false;
    }
    for (int i = 0; i < items; ++i) {
        if (_get(i)->n_descendants != 1) {
            reason = "item " + std::to_string(i) + " is not a stored vector";
            return false;
        }
    }
    // Tree nodes follow the items. The build writes every node after its
    // children, so children always have smaller indices: this rules out
    // loops as well as references beyond the file.
    for (int i = items; i < nodes; ++i) {
        const Node *node = _get(i);
        const int count = node->n_descendants;
        if (count < 0) {
            reason = "node " + std::to_string(i) + " has a negative size";
            return false;
        }
        if (count <= _K) {
            for (int c = 0; c < count; ++c) {
                if (node->children[c] < 0 || node->children[c] >= items) {
                    reason = "leaf " + std::to_string(i) + " refers to a missing item";
                    return false;
                }
            }
        } else {
            for (int c = 0; c < 2; ++c) {
                if (node->children[c] < 0 || node->children[c] >= i) {
                    reason = "node " + std::to_string(i) + " refers outside the tree";
                    return false;
                }
            }
        }
    }
    return true;
}

bool EnrollIndex::WriteNodes(int fd, std::string &reason) const {
    if (!_built) {
        reason = "the index has not been built";
        return false;
    }
    return WriteAll(fd, static_cast<const char *>(_nodes), _s * static_cast<std::size_t>(_n_nodes), reason);
}

}  // namespace optiva
}  // namespace qelt
