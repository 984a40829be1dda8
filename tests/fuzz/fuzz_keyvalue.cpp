// Key=value reader and writer. Input: KEY LF VALUE LF FILE-CONTENT.
// Every function must cope with any file; and where the key and value can be
// written as an entry, rewriting that key must leave every other key reading
// exactly as before, read back the new value, and leave no temporary behind.
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>

#include "fuzz_util.h"
#include "quor/keyvalue.h"
#include "quor/list.h"

namespace {

// What the line rules make of a text: blanks off, then one pair of quotes.
std::string Trimmed(std::string text)
{
    if (text.find('\0') != std::string::npos) {
        return text;  // never compared: keys with NUL are skipped
    }
    const int length = QLIBCStrTrimSpace(text.data(), nullptr);
    FUZZ_CHECK(length >= 0);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// A key the default entry format writes so that it reads back as itself.
bool IsWritableKey(const std::string& key)
{
    return !key.empty() && key.find_first_of(std::string("=\n\0", 3)) == std::string::npos &&
           key[0] != '#' && key[0] != ';' && Trimmed(key) == key;
}

// The keys a file mentions, by the documented line rules.
std::set<std::string> KeysOf(std::string_view content)
{
    std::set<std::string> keys;
    while (!content.empty()) {
        const std::size_t lf = content.find('\n');
        std::string_view line = content.substr(0, lf);
        line = line.substr(0, line.find('\0'));
        content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
            continue;
        }
        const std::size_t start = line.find_first_not_of('=');
        if (start == std::string_view::npos) {
            continue;
        }
        line.remove_prefix(start);
        const std::string key = Trimmed(std::string(line.substr(0, line.find('='))));
        if (!key.empty() && key.find('\0') == std::string::npos) {
            keys.insert(key);
        }
    }
    return keys;
}

struct Reading {
    int result;
    std::string value;
    bool operator==(const Reading&) const = default;
};

Reading Read(const std::string& path, const std::string& key)
{
    std::string buffer(8192, '\0');
    const int result = QLIBCFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(),
                                            static_cast<int>(buffer.size()), 0);
    if (result > 0) {
        FUZZ_CHECK(std::strlen(buffer.c_str()) + 1 == static_cast<std::size_t>(result));
        buffer.resize(static_cast<std::size_t>(result) - 1);
    } else {
        buffer.clear();
    }
    return {result, buffer};
}

int EntriesIn(const std::string& dir)
{
    int count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            count += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        }
        closedir(d);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto parts = fuzz::Split(fuzz::AsText(data, size), "\n", 3);
    if (parts.size() < 3) {
        return 0;
    }
    const std::string key(parts[0]);
    const std::string value(parts[1]);
    const std::string_view content = parts[2];

    const std::string dir = fuzz::ScratchDir();
    const std::string path = dir + "/settings";
    fuzz::WriteFile(path, content);

    // Readers that must simply cope.
    StrList* sections = QLIBCListAlloc(4);
    FUZZ_CHECK(sections != nullptr);
    QLIBCFileEnumSection(path.c_str(), &sections);
    QLIBCListFree(sections);
    QLIBCFileCheckKeyValue(path.c_str(), key.c_str(), value.c_str(), 2);
    for (std::string_view rest = content; !rest.empty();) {
        const std::size_t lf = rest.find('\n');
        std::string line(rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1));
        rest.remove_prefix(line.size());
        QLIBCFileLineKeyMatch(line.data(), key.c_str());
    }

    const std::set<std::string> others = KeysOf(content);
    std::vector<std::pair<std::string, Reading>> before;
    for (const std::string& other : others) {
        if (other != key) {
            before.emplace_back(other, Read(path, other));
        }
    }

    const int set = QLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr);
    FUZZ_CHECK(EntriesIn(dir) == 1);  // no temporary survives
    const bool checkable = IsWritableKey(key) && value.find('\0') == std::string::npos;
    if (!checkable) {
        return 0;
    }
    FUZZ_CHECK(set == 1);
    for (const auto& [other, reading] : before) {
        FUZZ_CHECK(Read(path, other) == reading);
    }
    const std::string expected = Trimmed(value);
    const Reading now = Read(path, key);
    // Nothing after "=" reads as absent; blanks read as an empty value.
    if (value.empty()) {
        FUZZ_CHECK(now.result == 0);
    } else {
        FUZZ_CHECK(now.result > 0 && now.value == expected);
    }
    return 0;
}
