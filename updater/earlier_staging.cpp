// A rerun's view of what an earlier, interrupted run staged (see the header).
#include "earlier_staging.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "quor/checksum_file.h"
#include "quor/log.h"
#include "quor/process.h"
#include "settings.h"
#include "staging.h"

namespace quor::staging {
namespace {
using quor::paths::kMv;
constexpr char kLogUnit[] = "updater";
// The verifier compares at most this many characters of the tool's words.
constexpr std::size_t kWordLimit = 15;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct ToolCloser {
    void operator()(FILE* f) const { QLIBCProcPclose(f); }
};
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string VolumeFile(const char* name)
{
    return std::string(gszVolumePath) + "/" + name;
}

std::string PatchFile(const char* name)
{
    return std::string(gszPatchDir) + "/" + name;
}

// The line of `list` whose name is `name`, or an empty string.
std::string FindLine(const std::string& list, std::string_view name)
{
    const int fd = open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::unique_ptr<FILE, FileCloser> file(fdopen(fd, "r"));
    if (!file) {
        close(fd);
        return {};
    }
    std::unique_ptr<char, FreeDeleter> buffer;
    size_t capacity = 0;
    for (;;) {
        char* raw = buffer.release();
        const ssize_t got = getline(&raw, &capacity, file.get());
        buffer.reset(raw);
        if (got < 0) {
            return {};
        }
        std::string line(raw, static_cast<size_t>(got));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        const auto fields = checksum::ParseFileLine(line);
        if (fields && fields->name == name) {
            return line;
        }
    }
}

// The first two words the checksum tool prints for `path`, each cut as the
// verifier cuts them.
bool ToolWords(const std::string& path, std::string& checksum, std::string& size)
{
    std::unique_ptr<FILE, ToolCloser> tool(
        QLIBCProcPopen(checksum::kCksumTool, "r", "-o", "3", path.c_str(), static_cast<char*>(nullptr)));
    if (!tool) {
        return false;
    }
    char first[512] = "";
    const bool read = std::fgets(first, sizeof first, tool.get()) != nullptr;
    // The rest is read so that the tool is not stopped by a closed pipe.
    for (char rest[512]; std::fgets(rest, sizeof rest, tool.get()) != nullptr;) {
    }
    if (QLIBCProcPclose(tool.release()) != 0 || !read) {
        return false;
    }
    std::istringstream words(first);
    words >> checksum >> size;
    checksum = checksum.substr(0, kWordLimit);
    size = size.substr(0, kWordLimit);
    return !size.empty();
}

bool MovePayloadBack(const std::string& moved, const std::string& payload)
{
    const char* const argv[] = {kMv, "-f", "-T", "--", moved.c_str(), payload.c_str(), nullptr};
    if (QLIBCExecRedirect(argv, nullptr, 0) != 0) {
        QLOG("failed to move %s back to %s", moved.c_str(), payload.c_str());
        return false;
    }
    return true;
}
}  // namespace

bool ChecksumLineHolds(const std::string& list, std::string_view name, const std::string& path)
{
    const std::string line = FindLine(list, name);
    const auto fields = checksum::ParseFileLine(line);
    if (!fields) {
        return false;
    }
    const auto key = checksum::ParseDecimal(fields->key);
    checksum::Checked found;
    if (!key || checksum::CheckSample(path.c_str(), *fields, *key, found) != QUOR_CKSUM_OK) {
        return false;
    }
    std::string sum;
    std::string size;
    return ToolWords(path, sum, size) && sum == fields->checksum && size == fields->size;
}

EarlierStaging TakeUpEarlierStaging()
{
    const std::string payload = PatchFile(kPayload);
    if (Exists(payload)) {
        // Staged again from the patch: what an earlier run staged, whole or
        // half, goes first, so that neither the free-space choice counts it
        // nor the other form of it stays beside the new one.
        for (const char* name : {kStagedTar, kStagedTarGz}) {
            const std::string staged = VolumeFile(name);
            if (Exists(staged)) {
                QLOG("removing %s, staged by an earlier run", staged.c_str());
                if (unlink(staged.c_str()) != 0) {
                    QLOG("unlink %s fail [%m]", staged.c_str());
                }
            }
        }
        return EarlierStaging::kNone;
    }
    const std::string volumeList = VolumeFile(kChecksumFile);
    for (const char* name : {kStagedTarGz, kStagedTar}) {
        const std::string staged = VolumeFile(name);
        if (Exists(staged) && ChecksumLineHolds(volumeList, name, staged)) {
            QLOG("%s is staged already, its checksum line holds", staged.c_str());
            return EarlierStaging::kStaged;
        }
    }
    // An earlier run moved hda1.tgz and was cut before its line was on the disk.
    const std::string moved = VolumeFile(kStagedTarGz);
    const std::string patchList = PatchFile(kChecksumFile);
    if (Exists(moved) && ChecksumLineHolds(patchList, kPayload, moved)) {
        QLOG("%s is this patch's %s without its checksum line: staged again", moved.c_str(), kPayload);
        return MovePayloadBack(moved, payload) ? EarlierStaging::kNone : EarlierStaging::kLost;
    }
    if (!FindLine(patchList, kPayload).empty()) {
        QLOG("%s of the patch is gone, and nothing staged holds it", kPayload);
        return EarlierStaging::kLost;
    }
    return EarlierStaging::kNone;
}
}  // namespace quor::staging
