#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quor/error.h"

TEST(ErrorRecord, EmptyBeforeFirstFailureInEachThread)
{
    std::thread([] {
        EXPECT_EQ(QLIBCErrGet(), 0);
        EXPECT_EQ(QLIBCErrGetFile(), nullptr);
        EXPECT_EQ(QLIBCErrGetLine(), 0);
    }).join();
}

TEST(ErrorRecord, EachThreadKeepsItsOwn)
{
    QLIBCErrSet(QLIBC_ERR_OPEN, "main_unit", 11);
    int otherCode = 0;
    std::string otherFile;
    int otherLine = 0;
    std::thread([&] {
        QLIBCErrSet(QLIBC_ERR_BAD_ARGUMENT, "other_unit", 22);
        otherCode = QLIBCErrGet();
        otherFile = QLIBCErrGetFile();
        otherLine = QLIBCErrGetLine();
    }).join();
    EXPECT_EQ(otherCode, 0x0D00);
    EXPECT_EQ(otherFile, "other_unit");
    EXPECT_EQ(otherLine, 22);
    EXPECT_EQ(QLIBCErrGet(), 0x0900);
    EXPECT_STREQ(QLIBCErrGetFile(), "main_unit");
    EXPECT_EQ(QLIBCErrGetLine(), 11);
}

TEST(ErrorRecord, ReportingFormatPrintsFourUpperCaseDigits)
{
    char text[64];
    for (auto [code, expected] : {std::pair{QLIBC_ERR_BAD_ARGUMENT, "[0x0D00 unit:7]"},
                                  std::pair{QLIBC_ERR_BUFFER_TOO_SMALL, "[0x0100 unit:7]"}}) {
        QLIBCErrSet(code, "unit", 7);
        snprintf(text, sizeof(text), "[0x%04X %s:%d]", QLIBCErrGet(), QLIBCErrGetFile(), QLIBCErrGetLine());
        EXPECT_STREQ(text, expected);
    }
}
