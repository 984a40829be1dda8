// The record of the raw copies: what a later run reads back to take them as
// a whole set, and every way a record that is not whole is refused.
#include "flash/raw_copies.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quor::flash::CopiesRecord;

FISDirEntry Entry(const char* name, uint32_t base, uint32_t size)
{
    FISDirEntry entry{};
    memset(&entry, 0, sizeof entry);
    strncpy(entry.name, name, sizeof entry.name);
    entry.flash_base = base;
    entry.size = size;
    entry.data_length = size / 2;
    entry.desc_cksum = 0xdeadbeef;
    return entry;
}

CopiesRecord Sample()
{
    CopiesRecord record;
    record.directory = {Entry("RedBoot", 0, 0x20000), Entry("RedBoot config", 0x7e0000, 0x10000),
                        Entry("FIS directory", 0x7f0000, 0x10000)};
    record.copies = {{"RedBoot", 0x20000, 0x0badf00d}, {"RedBoot config", 0x10000, 0}, {"FIS directory", 0x10000, 1}};
    return record;
}

TEST(CopiesRecord, ReadsBackWhatWasWritten)
{
    const CopiesRecord written = Sample();
    CopiesRecord read;
    ASSERT_TRUE(quor::flash::ParseCopiesRecord(quor::flash::FormatCopiesRecord(written), read));
    ASSERT_EQ(read.directory.size(), written.directory.size());
    for (size_t i = 0; i < read.directory.size(); ++i) {
        EXPECT_EQ(memcmp(&read.directory[i], &written.directory[i], sizeof(FISDirEntry)), 0) << i;
    }
    ASSERT_EQ(read.copies.size(), written.copies.size());
    for (size_t i = 0; i < read.copies.size(); ++i) {
        EXPECT_EQ(read.copies[i].name, written.copies[i].name);  // blanks kept
        EXPECT_EQ(read.copies[i].size, written.copies[i].size);
        EXPECT_EQ(read.copies[i].crc, written.copies[i].crc);
    }
}

// The record's lines, edited and joined again.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(CopiesRecord, RefusesWhatIsNotAWholeRecord)
{
    const std::string good = quor::flash::FormatCopiesRecord(Sample());
    const std::vector<std::string> lines = Lines(good);  // header, 3 entries, 3 copies, end
    ASSERT_EQ(lines.size(), 8u);
    auto edited = [&](auto&& edit) {
        std::vector<std::string> copy = lines;
        edit(copy);
        return Join(copy);
    };
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"without its end line", edited([](auto& l) { l.pop_back(); })},
        {"cut inside a line", good.substr(0, good.size() - 2)},
        {"another version", edited([](auto& l) { l[0] = "raw copies 2"; })},
        {"a copy too few", edited([](auto& l) { l.erase(l.begin() + 6); })},
        {"copies out of the directory's order", edited([](auto& l) { std::swap(l[4], l[5]); })},
        {"an entry of the wrong length", edited([](auto& l) { l[1] += "00"; })},
        {"an entry after the copies", edited([](auto& l) { l.insert(l.end() - 1, l[1]); })},
        {"a size that is no number", edited([](auto& l) { l[4] = "copy x" + l[4].substr(6); })},
        {"an unknown line", edited([](auto& l) { l.insert(l.begin() + 1, "note kept"); })},
    };
    for (const auto& c : cases) {
        CopiesRecord read;
        EXPECT_FALSE(quor::flash::ParseCopiesRecord(c.text, read)) << c.what;
    }
}

}  // namespace
