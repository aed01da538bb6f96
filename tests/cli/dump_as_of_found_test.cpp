// Dumps the past's fuzz target found reading otherwise as of their last
// position than in their newest state, and whose body file ended otherwise
// than their listing. Each is a dump of the model whose
// blocks the layout takes for larger ones, so that one block holds pages of
// several sequence numbers and the block summary of its own.
#include "program.h"

namespace e2e
{
namespace
{

class DumpAsOfFound : public Program
{
};

std::string last_position(const std::string &info_json)
{
    const std::string key = "\"positions\":{\"first\":\"";
    const size_t first = info_json.find(key);
    if (first == std::string::npos)
        return {};
    const size_t last = info_json.find("\"last\":\"", first);
    const size_t from = last + 8;
    return info_json.substr(from, info_json.find('"', from) - from);
}

const struct {
    const char *file;
    const char *why;
} found_dumps[] = {
    // Hiding the summary written after the last page tipped the block's
    // majority to another sequence number.
    {"as-of-last-block-summary-512.img", "a summary after the last page"},
    // Hiding the pages of later numbers tipped it to an older one.
    {"as-of-last-block-of-many-numbers-2k.img", "pages of older and later numbers"},
    // Pages of later numbers against their block passed as not yet
    // written, so their damage went untold and the status was 0.
    {"as-of-last-pages-of-later-blocks-2k.img", "pages of later numbers against the block"},
};

std::string found_dump(const char *file)
{
    return std::string(NANDPEEL_TEST_DATA "/found/") + file;
}

// As of the last write, the dump stands as it does: the same tree, the same
// damage told and the same status.
TEST_F(DumpAsOfFound, TheLastPositionReadsAsTheNewestState)
{
    for (const auto &c : found_dumps) {
        SCOPED_TRACE(c.why);
        const std::string dump = found_dump(c.file);
        const std::string last = last_position(run({"--info", "--json", dump}).out);
        ASSERT_FALSE(last.empty());
        const testimg::run_result newest = run({"-l", dump});
        const testimg::run_result then = run({"-l", "--as-of=" + last, dump});
        EXPECT_EQ(newest.status, 1) << newest.err;
        EXPECT_FALSE(newest.out.empty());
        EXPECT_EQ(then.out, newest.out);
        EXPECT_EQ(then.status, newest.status) << then.err;
        // Every page told against its block now is told so then.
        for (const std::string &line : lines(newest.err)) {
            if (line.find("is not its block's") != std::string::npos) {
                EXPECT_NE(then.err.find(line), std::string::npos) << line;
            }
        }
    }
}

// Found beside them: the body file told the same damage as -l and ended 0.
TEST_F(DumpAsOfFound, TheBodyFileEndsAsTheListingDoes)
{
    for (const auto &c : found_dumps) {
        SCOPED_TRACE(c.why);
        const std::string dump = found_dump(c.file);
        const testimg::run_result listed = run({"-l", dump});
        const testimg::run_result body = run({"--bodyfile", dump});
        EXPECT_EQ(body.status, listed.status) << body.err;
        EXPECT_EQ(lines(body.out).size(), lines(listed.out).size());
        EXPECT_EQ(body.err, listed.err);
    }
}

} // namespace
} // namespace e2e
