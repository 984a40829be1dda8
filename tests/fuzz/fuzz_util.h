// Helpers shared by the fuzz targets: a private scratch folder for the
// functions that read files, input splitting, and a check that stops the
// run so libFuzzer keeps the input that broke a property.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace fuzz {

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

inline void RemoveTree(const std::string& path)
{
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// One folder per process under $TMPDIR, else /dev/shm (memory: the writers
// fsync every file), else /tmp; removed at a normal exit.
inline const std::string& ScratchDir()
{
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        if (base == nullptr || *base == '\0') {
            base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        }
        std::string pattern = std::string(base) + "/quor-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        static std::string removeAtExit;
        removeAtExit = pattern;
        std::atexit([] { RemoveTree(removeAtExit); });
        return pattern;
    }();
    return dir;
}

// Replaces `path` with exactly `data`.
inline void WriteFile(const std::string& path, std::string_view data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<std::size_t>(put);
    }
    close(fd);
}

// At most `parts` pieces of `data` cut at `separator`; the last takes the rest.
inline std::vector<std::string_view> Split(std::string_view data, std::string_view separator, std::size_t parts)
{
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        const std::size_t at = data.find(separator);
        if (at == std::string_view::npos) {
            break;
        }
        out.push_back(data.substr(0, at));
        data.remove_prefix(at + separator.size());
    }
    out.push_back(data);
    return out;
}

inline std::string_view AsText(const uint8_t* data, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
