#include "root_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qelt {
namespace vexa {

namespace {

// The process holding a flock on the file `info` describes, as the kernel
// lists it ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
// the numbers of the device in hexadecimal); 0 when it is not listed or
// not visible from here.
pid_t FlockHolder(const struct stat &info) {
    std::ifstream locks("/proc/locks");
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        if (kind != "FLOCK") {
            continue;  // another kind of lock, or a waiter ("->")
        }
        if (fields >> mode >> access >> pid >> file && file == device) {
            try {
                return static_cast<pid_t>(std::stol(pid));
            } catch (const std::exception &) {
                return 0;
            }
        }
    }
    return 0;
}

std::string ProgramName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::unique_ptr<RootLock> RootLock::Take(const std::string &root, std::string &why) {
    // Close-on-exec: a program run meanwhile (tar) holds no copy.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot be opened: " + std::string(std::strerror(errno));
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return std::unique_ptr<RootLock>(new RootLock(fd));
    }
    const int failure = errno;
    if (failure != EWOULDBLOCK) {
        why = "cannot be locked: " + std::string(std::strerror(failure));
        ::close(fd);
        return nullptr;
    }
    why = "is in use by another daemon";
    struct stat info {};
    const pid_t holder = ::fstat(fd, &info) == 0 ? FlockHolder(info) : 0;
    if (holder > 0) {
        const std::string name = ProgramName(holder);
        why += " (" + (name.empty() ? std::string() : name + ", ") + "process " + std::to_string(holder) + ")";
    }
    ::close(fd);
    return nullptr;
}

RootLock::~RootLock() { ::close(fd); }

}  // namespace vexa
}  // namespace qelt
