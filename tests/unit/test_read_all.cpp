// Reading a file to its end: the whole content across read chunks, and a
// limit that refuses one byte more without reading the rest.
#include "quor/read_all.h"

#include <cerrno>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quor/unique_fd.h"

namespace {

std::string Content(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

quor::UniqueFd FileOf(size_t size)
{
    quor::UniqueFd fd(memfd_create("read_all", MFD_CLOEXEC));
    const std::string bytes = Content(size);
    EXPECT_EQ(write(fd.Get(), bytes.data(), size), static_cast<ssize_t>(size));
    lseek(fd.Get(), 0, SEEK_SET);
    return fd;
}

TEST(ReadAll, ReadsToTheEndUpToTheLimit)
{
    struct Case {
        size_t size, limit;
        quor::ReadAllResult result;
    } const cases[] = {
        {0, SIZE_MAX, quor::ReadAllResult::Ok},          {1000, SIZE_MAX, quor::ReadAllResult::Ok},
        {200000, SIZE_MAX, quor::ReadAllResult::Ok},     {65536, 65536, quor::ReadAllResult::Ok},
        {65537, 65536, quor::ReadAllResult::TooLarge},   {200000, 100, quor::ReadAllResult::TooLarge},
        {0, 0, quor::ReadAllResult::Ok},                 {1, 0, quor::ReadAllResult::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        const quor::UniqueFd fd = FileOf(c.size);
        std::string text = "stale";
        ASSERT_EQ(quor::ReadAll(fd.Get(), text, c.limit), c.result);
        if (c.result == quor::ReadAllResult::Ok) {
            lseek(fd.Get(), 0, SEEK_SET);
            std::vector<uint8_t> bytes{1, 2, 3};
            ASSERT_EQ(quor::ReadAll(fd.Get(), bytes, c.limit), c.result);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
            EXPECT_EQ(text, Content(c.size));
        } else {
            // One byte past the limit, never the rest of a large file.
            EXPECT_EQ(text.size(), c.limit + 1);
        }
    }
    std::string text;
    EXPECT_EQ(quor::ReadAll(-1, text), quor::ReadAllResult::Failed);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
