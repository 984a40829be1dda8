// Checksum-file parser and verifier walk. The input is a checksum file; the
// listed files are stood in for by a checker that takes size and sample from
// the line itself. Properties: fields are whole words within their limits;
// a file written from the well-formed lines plus the trailer the generator
// would compute verifies; the same file with a wrong trailer does not.
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "quor/checksum_file.h"

namespace {

using namespace quor::checksum;

bool IsWord(std::string_view field, std::size_t limit)
{
    if (field.empty() || field.size() > limit) {
        return false;
    }
    for (char c : field) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

// Size and sample as listed: what the real checker compares against.
int CheckFromLine(const FileLine& line, std::int64_t, Checked& out)
{
    const auto size = ParseDecimal(line.size);
    const auto sample = ParseDecimal(line.sample);
    if (!size || !sample) {
        return QUOR_CKSUM_ERR_MISMATCH;
    }
    out = Checked{*size, *sample};
    return QUOR_CKSUM_OK;
}

int Verify(std::string text)
{
    if (text.empty()) {
        text.push_back('\n');  // fmemopen refuses an empty buffer; an empty line fails the same way
    }
    std::FILE* file = fmemopen(text.data(), text.size(), "r");
    FUZZ_CHECK(file != nullptr);
    const int rc = VerifyLines(file, CheckFromLine);
    std::fclose(file);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view input = fuzz::AsText(data, size);
    Verify(std::string(input));

    // Rebuild the list from the lines the parser accepts.
    std::string rebuilt;
    TrailerSums sums;
    int lines = 0;
    for (std::string_view rest = input; !rest.empty();) {
        const std::size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

        if (const auto trailer = ParseTrailer(line)) {
            const std::string again = "#Quorcksum " + std::to_string(trailer->sizes) + " " +
                                      std::to_string(trailer->keys) + " " + std::to_string(trailer->samples);
            const auto reparsed = ParseTrailer(again);
            FUZZ_CHECK(reparsed && reparsed->sizes == trailer->sizes && reparsed->keys == trailer->keys &&
                       reparsed->samples == trailer->samples);
        }
        const auto fields = ParseFileLine(line);
        if (!fields) {
            continue;
        }
        FUZZ_CHECK(IsWord(fields->checksum, 15) && IsWord(fields->size, 15) && IsWord(fields->name, 255) &&
                   IsWord(fields->key, 15) && IsWord(fields->sample, 15));
        const auto key = ParseDecimal(fields->key);
        const auto fileSize = ParseDecimal(fields->size);
        const auto sample = ParseDecimal(fields->sample);
        // The tool prints a number first, so a list line never starts with '#'.
        if (!key || !fileSize || !sample || fields->checksum[0] == '#') {
            continue;
        }
        std::string written;
        for (std::string_view f : {fields->checksum, fields->size, fields->name, fields->key, fields->sample}) {
            written += written.empty() ? "" : " ";
            written += f;
        }
        const auto again = ParseFileLine(written);
        FUZZ_CHECK(again && again->checksum == fields->checksum && again->size == fields->size &&
                   again->name == fields->name && again->key == fields->key && again->sample == fields->sample);
        rebuilt += written + "\n";
        sums.Add(*fileSize, *key, *sample);
        ++lines;
    }
    if (lines == 0) {
        return 0;
    }
    FUZZ_CHECK(Verify(rebuilt + sums.Line()) == QUOR_CKSUM_OK);
    TrailerSums wrong = sums;
    wrong.Add(0, 1, 0);
    FUZZ_CHECK(Verify(rebuilt + wrong.Line()) == QUOR_CKSUM_ERR_MISMATCH);
    return 0;
}
