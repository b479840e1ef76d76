// Writes each descriptor it was started with to standard output, one line
// each: its number and what it refers to. The one it reads the list through
// is left out. Arguments are ignored, so that it can stand in for any
// program a test wants to look into.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        std::perror("/proc/self/fd");
        return 1;
    }
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) {
            continue;
        }
        char target[PATH_MAX] = "?";
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
        target[size > 0 ? size : 1] = '\0';
        std::printf("%ld %s\n", fd, target);
    }
    ::closedir(dir);
    return 0;
}
