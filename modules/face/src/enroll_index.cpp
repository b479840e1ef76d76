#include "enroll_index.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// Reads exactly `size` bytes; a file that ends early was changed meanwhile.
bool ReadExactly(int fd, char *data, std::size_t size, std::string &reason) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = Errno("read failed");
            return false;
        }
        if (got == 0) {
            reason = "the file became shorter while it was read";
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool EnrollIndex::LoadChecked(const std::string &path, std::string &reason) {
    Clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = Errno("Unable to open");
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = Errno("Unable to get size");
        ::close(fd);
        return false;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || size == 0 || size % _s != 0 || size / _s > static_cast<std::size_t>(INT_MAX)) {
        reason = "Index size is not a non-zero multiple of " + std::to_string(_s) + " bytes";
        ::close(fd);
        return false;
    }
    void *nodes = std::malloc(size);
    if (nodes == nullptr) {
        reason = "cannot allocate " + std::to_string(size) + " bytes for the index";
        ::close(fd);
        return false;
    }
    const bool read = ReadExactly(fd, static_cast<char *>(nodes), size, reason);
    ::close(fd);
    if (!read) {
        std::free(nodes);
        return false;
    }
    AdoptNodes(nodes, static_cast<int>(size / _s));
    if (!CheckStructure(reason)) {
        Clear();
        return false;
    }
    return true;
}

void EnrollIndex::AdoptNodes(void *nodes, int count) {
    // unload() frees heap nodes when no descriptor is held, as here.
    _nodes = nodes;
    _n_nodes = count;
    _nodes_size = count;
    // The roots are the trailing nodes with the most descendants; the last
    // tree's root precedes that copy of all roots and is not counted twice.
    _roots.clear();
    int top = -1;
    for (int i = count - 1; i >= 0; --i) {
        const int descendants = _get(i)->n_descendants;
        if (top != -1 && descendants != top) {
            break;
        }
        _roots.push_back(i);
        top = descendants;
    }
    if (_roots.size() > 1 && _get(_roots.front())->children[0] == _get(_roots.back())->children[0]) {
        _roots.pop_back();
    }
    _n_items = top;
    _loaded = true;
    _built = true;
}

int EnrollIndex::Child(int node, int position) const {
    // A leaf lists up to _K items from `children` on, through the fields
    // after it; indexing the two-element array that far is undefined, and
    // optimised builds then skip the later checks.
    const char *at = static_cast<const char *>(_nodes) + _s * static_cast<std::size_t>(node) +
                     offsetof(Node, children) + sizeof(int) * static_cast<std::size_t>(position);
    int child = 0;
    std::memcpy(&child, at, sizeof(child));
    return child;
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
        const int count = _get(i)->n_descendants;
        if (count < 0) {
            reason = "node " + std::to_string(i) + " has a negative size";
            return false;
        }
        if (count <= _K) {
            for (int c = 0; c < count; ++c) {
                if (const int child = Child(i, c); child < 0 || child >= items) {
                    reason = "leaf " + std::to_string(i) + " refers to a missing item";
                    return false;
                }
            }
        } else {
            for (int c = 0; c < 2; ++c) {
                if (const int child = Child(i, c); child < 0 || child >= i) {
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
