// Log files that a program must not write to, made on purpose at a log path:
// a directory, a file of another user, a symbolic link. Snapshot() describes
// what lies at a path (and behind a link), so that a test can tell that a
// program left it as it was.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa_test {

struct UnusableLogFile {
    std::string name;    // a test-name suffix
    std::string reason;  // how the programs say why they do not use it
    bool needsRoot;      // only root can give a file to another user
    // Puts the case at `path`; `spare` is a folder for the files it needs
    // elsewhere (a link's target).
    void (*make)(const std::string &path, const std::string &spare);
};

// Test names and failure messages show the case by its name.
inline void PrintTo(const UnusableLogFile &unusable, std::ostream *out) { *out << unusable.name; }

inline uid_t NobodyUid() {
    const passwd *nobody = ::getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : 65534;
}

inline void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

inline const std::vector<UnusableLogFile> &UnusableLogFiles() {
    static const std::vector<UnusableLogFile> cases{
        {"Directory", "a directory", false,
         [](const std::string &path, const std::string &) {
             if (::mkdir(path.c_str(), 0755) != 0) {
                 throw std::runtime_error("cannot make " + path);
             }
         }},
        {"OtherUsersFile", "owned by uid " + std::to_string(NobodyUid()), true,
         [](const std::string &path, const std::string &) {
             WriteText(path, "another user's line\n");
             if (::chown(path.c_str(), NobodyUid(), static_cast<gid_t>(-1)) != 0) {
                 throw std::runtime_error("cannot give " + path + " away");
             }
         }},
        {"SymbolicLink", "a symbolic link", false,
         [](const std::string &path, const std::string &spare) {
             const std::string target = spare + "/" + BaseName(path) + ".target";
             WriteText(target, "the link's target\n");
             if (::symlink(target.c_str(), path.c_str()) != 0) {
                 throw std::runtime_error("cannot link " + path);
             }
         }},
    };
    return cases;
}

// Type, owner, links and contents of what lies at `path`, without following
// a link there (the link's target is described after it).
inline std::string Snapshot(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "nothing";
    }
    std::ostringstream text;
    text << "mode " << std::oct << info.st_mode << std::dec << " uid " << info.st_uid << " links " << info.st_nlink;
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        const std::string to(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        text << " -> " << to << " (" << Snapshot(to) << ")";
    } else if (S_ISREG(info.st_mode)) {
        std::ifstream in(path);
        std::stringstream contents;  // apart: an empty file would fail the stream it goes into
        contents << in.rdbuf();
        text << " text \"" << contents.str() << "\"";
    } else if (S_ISDIR(info.st_mode)) {
        int entries = 0;
        if (DIR *dir = ::opendir(path.c_str())) {
            while (::readdir(dir) != nullptr) {
                ++entries;
            }
            ::closedir(dir);
        }
        text << " entries " << entries;
    }
    return text.str();
}

}  // namespace vexa_test
