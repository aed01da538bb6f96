// Whole-chip dumps of two file systems, each written by the model of
// tests/support/dump_model.h: with other partitions' blocks between them, with
// erased blocks between them, and with the tags in two layouts. Without an
// offset the dump is refused and both are named; each offset named reads its
// file system alone, as the model wrote it; --info and --info --json list
// both. Then offsets that no partition can start at.
#include "program.h"

#include <random>

#include "dump_model.h"

namespace e2e
{
namespace
{

using dump_model::physical_form;

// The model's tree as extraction under the mask 022 leaves it, without the
// lost+found a mount shows empty.
tree_map mounted(const dump_model::tree &t)
{
    tree_map want = t.nodes;
    for (auto &[path, n] : want)
        if (n.type == 'f')
            n.perm &= ~022U;
    return want;
}

enum class gap_kind { foreign, erased };

std::string gap(gap_kind kind, const physical_form &form, size_t blocks, std::mt19937 &rng)
{
    const size_t bytes = blocks * form.block_pages * (form.page + form.spare);
    if (kind == gap_kind::erased)
        return std::string(bytes, '\xFF');
    // A kernel's blocks: data, and the controller's ECC in the spare.
    std::string noise(bytes, '\0');
    for (char &c : noise)
        c = static_cast<char>(rng() % 0x70);
    return noise;
}

// The offsets the refusal names, in its order.
std::vector<std::string> offsets_named(const std::string &message)
{
    std::vector<std::string> offsets;
    for (size_t at = message.find("--offset="); at != std::string::npos;
         at = message.find("--offset=", at + 1)) {
        const size_t from = at + 9;
        offsets.push_back(message.substr(from, message.find_first_not_of("0123456789", from) - from));
    }
    return offsets;
}

TEST_F(Program, EachPartitionOfATwoFileSystemDumpIsReadAlone)
{
    const physical_form at2_ecc = {.name = "at 2 ECC", .tags_ecc = true};
    const physical_form at0 = {
        .name = "at 0", .tags_at = dump_model::placement::offset0, .controller_ecc = false};
    struct partitions_case {
        const char *name;
        physical_form first, second;
        gap_kind between;
    };
    const partitions_case cases[] = {
        {"other partitions' blocks between", at2_ecc, at2_ecc, gap_kind::foreign},
        {"erased blocks between", at2_ecc, at2_ecc, gap_kind::erased},
        {"two layouts", at2_ecc, at0, gap_kind::erased},
    };
    for (const partitions_case &c : cases) {
        for (uint32_t seed = 1; seed <= 4; seed++) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            const dump_model::dump first = dump_model::make_dump(seed, c.first);
            const dump_model::dump second = dump_model::make_dump(seed + 100, c.second);
            const std::string between = gap(c.between, c.first, 1 + rng() % 3, rng);
            ASSERT_TRUE(testimg::write_file(box.image, first.bytes + between + second.bytes));
            const size_t second_at = first.bytes.size() + between.size();

            const testimg::run_result info = run({"--info", box.image});
            EXPECT_EQ(info.status, 2);
            ASSERT_EQ(messages(info.err).size(), 1U) << info.err;
            const std::vector<std::string> offsets = offsets_named(info.err);
            ASSERT_EQ(offsets.size(), 2U) << info.err;
            EXPECT_EQ(offsets[0], "0");
            // Erased blocks between belong to the first; the second begins
            // with its first block of the file system's.
            const size_t named = std::stoul(offsets[1]);
            EXPECT_GE(named, second_at);
            EXPECT_LT(named, first.bytes.size() + between.size() + second.bytes.size());
            const std::vector<std::string> listed = lines(info.out);
            ASSERT_EQ(listed.size(), 2U) << info.out;
            EXPECT_TRUE(listed[0].starts_with("partition at byte 0, " + offsets[1] + " bytes: "))
                << listed[0];
            EXPECT_TRUE(listed[1].starts_with("partition at byte " + offsets[1] + ", ")) << listed[1];

            const testimg::run_result json = run({"--info", "--json", box.image});
            EXPECT_EQ(json.status, 2);
            ASSERT_EQ(lines(json.out).size(), 1U) << json.out;
            EXPECT_TRUE(json.out.starts_with(R"({"dump":{"partitions":[{"offset":0,"length":)" + offsets[1]))
                << json.out;
            EXPECT_NE(json.out.find(R"({"offset":)" + offsets[1] + ","), std::string::npos) << json.out;

            const dump_model::dump *const models[] = {&first, &second};
            for (size_t i = 0; i < 2; i++) {
                SCOPED_TRACE("--offset=" + offsets[i]);
                empty_work();
                const testimg::run_result r =
                    run({"-d", "out", "--no-progress", "--offset=" + offsets[i], box.image});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(same_tree(mounted(models[i]->model.expected),
                                      without_empty_lost_found(testimg::read_tree(box.work + "/out")),
                                      false));
            }
            const testimg::run_result described = run({"--info", "--offset=" + offsets[1], box.image});
            EXPECT_EQ(described.status, 0) << described.err;
            EXPECT_NE(described.out.find("\npartition at byte " + offsets[1] + ", "), std::string::npos)
                << described.out;
            if (HasFailure())
                return;
        }
    }
}

TEST_F(Program, AnOffsetNoPartitionCanStartAtIsToldWithTheDumpsFigures)
{
    const physical_form form = {.name = "at 2 ECC", .tags_ecc = true};
    const std::string bytes = dump_model::make_dump(1, form, nullptr);
    ASSERT_TRUE(testimg::write_file(box.image, bytes));
    const std::string size = std::to_string(bytes.size());
    struct offset_case {
        std::string offset;
        std::string message;
    };
    const offset_case cases[] = {
        {size, box.image + ": --offset=" + size + " is not within the dump, which holds " + size + " bytes"},
        {"99999999999",
         box.image + ": --offset=99999999999 is not within the dump, which holds " + size + " bytes"},
        {"2048", box.image +
                     ": --offset=2048 falls inside a page: the dump's pages take 2112 bytes (2048+64), so "
                     "a partition starts at a multiple of 2112"},
    };
    for (const offset_case &c : cases) {
        SCOPED_TRACE(c.offset);
        const testimg::run_result r = run({"--offset=" + c.offset, box.image});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
        EXPECT_TRUE(tree().empty());
    }
}

// One file system on flash mostly erased: its newest block holds a page,
// which another layout of the geometry may read as valid by chance; that is
// no second file system.
TEST_F(Program, ABlockOfOnePageIsNoOtherLayoutsPartition)
{
    physical_form form;
    for (const physical_form &f : dump_model::physical_forms()) {
        if (std::string(f.name) == "4096+232 at 2 BE")
            form = f;
    }
    ASSERT_EQ(std::string(form.name), "4096+232 at 2 BE");
    form.blocks = 32;
    form.operations = 300;
    form.moments = 4;
    const dump_model::dump made = dump_model::make_dump(6, form);
    ASSERT_TRUE(testimg::write_file(box.image, made.bytes));
    const testimg::run_result r = run({"-d", "out", box.image});
    EXPECT_LE(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("partitions"), std::string::npos) << r.err;
}

} // namespace
} // namespace e2e
