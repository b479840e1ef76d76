// One daemon per enrolment root: the root is locked for as long as the
// process lives, before anything below it is removed or written.
#pragma once

#include <memory>
#include <string>

namespace qelt {
namespace vexa {

class RootLock {
public:
    // Locks the directory `root` itself (flock, so no file is made): the
    // system lets go when the process ends, however it ends, and no program
    // the daemon runs holds it. Null when another process holds it, or the
    // root cannot be opened; `why` then says so, naming the holder where it
    // can be found.
    static std::unique_ptr<RootLock> Take(const std::string &root, std::string &why);
    ~RootLock();
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

private:
    explicit RootLock(int fd) : fd(fd) {}
    int fd;
};

}  // namespace vexa
}  // namespace qelt
