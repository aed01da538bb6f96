// The pass over a dump on threads builds the index the pass on one thread
// builds, field for field: the newest version of every chunk and header,
// the limits, each block's kind, sequence and summary in dump order, the
// damage in the order it is told, the past's record and filter, on the
// model's dumps of every physical form and on damaged ones, at job counts
// that cut the dump into reads of one block and of several; and the layout
// found on threads is the one found on one.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "dump_model.h"
#include "dump_pages.h"
#include "formats/dump_index.h"

namespace dump_model
{
inline void PrintTo(const physical_form &form, std::ostream *os)
{
    *os << form.name;
}
} // namespace dump_model

namespace
{

using dump_model::physical_form;

// What asks for the past: nothing but the pass's own record, every page
// kept, or the dump read as of a position.
enum class past_asked { none, recording, filtered };

struct built {
    dump_past past;
    dump_index index;
    bool ok = false;
    built() = default;
    built(const built &) = delete;
    built &operator=(const built &) = delete;
    ~built() { free_index(index); }
};

void build(built &b, int fd, const dump_layout &layout, uint64_t size, unsigned jobs, past_asked asked,
           dump_position as_of)
{
    b.past.recording = asked == past_asked::recording;
    b.past.filtered = asked == past_asked::filtered;
    b.past.as_of = as_of;
    b.index.layout = layout;
    b.index.end = size;
    b.index.jobs = jobs;
    start_past(b.past, size / layout.record());
    b.index.past = &b.past;
    b.ok = build_index(b.index, fd);
    if (b.ok)
        settle_chunks(b.index);
}

static_assert(std::has_unique_object_representations_v<dump_figures>);

void expect_same_objects(const dump_index &a, const dump_index &b)
{
    size_t differing = 0;
    for (uint32_t id = 0; id < OBJECT_ID_END && differing < 3; id++) {
        const dump_object &x = a.objects[id], &y = b.objects[id];
        const bool same = x.header.sequence == y.header.sequence && x.header.page == y.header.page &&
                          x.parent == y.parent && x.equiv == y.equiv && x.shadows == y.shadows &&
                          x.type == y.type && x.size == y.size && x.data_end == y.data_end &&
                          x.named.sequence == y.named.sequence && x.named.page == y.named.page &&
                          x.named_size == y.named_size;
        if (!same) {
            differing++;
            ADD_FAILURE() << "object " << id << " differs";
        }
    }
}

void expect_same_index(const built &one, const built &many)
{
    const dump_index &a = one.index, &b = many.index;
    ASSERT_EQ(one.ok, many.ok);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(memcmp(&a.figures, &b.figures, sizeof a.figures), 0) << "figures";
    ASSERT_EQ(a.chunk_count, b.chunk_count);
    for (size_t i = 0; i < a.chunk_count; i++) {
        const dump_chunk &x = a.chunks[i], &y = b.chunks[i];
        ASSERT_TRUE(x.packed == y.packed && x.age.sequence == y.age.sequence && x.age.page == y.age.page)
            << "chunk " << i << " of object " << chunk_object(x);
    }
    expect_same_objects(a, b);
    ASSERT_EQ(a.limits.size(), b.limits.size());
    for (size_t i = 0; i < a.limits.size(); i++) {
        EXPECT_TRUE(
            a.limits[i].object == b.limits[i].object && a.limits[i].age.page == b.limits[i].age.page &&
            a.limits[i].age.sequence == b.limits[i].age.sequence && a.limits[i].size == b.limits[i].size)
            << "limit " << i;
    }
    ASSERT_EQ(a.blocks.size(), b.blocks.size());
    for (size_t i = 0; i < a.blocks.size(); i++) {
        EXPECT_TRUE(a.blocks[i].offset == b.blocks[i].offset &&
                    a.blocks[i].sequence == b.blocks[i].sequence && a.blocks[i].kind == b.blocks[i].kind &&
                    a.blocks[i].layout == b.blocks[i].layout)
            << "block " << i;
    }
    ASSERT_EQ(a.summaries.size(), b.summaries.size());
    for (size_t i = 0; i < a.summaries.size(); i++) {
        const block_summary &x = a.summaries[i], &y = b.summaries[i];
        EXPECT_TRUE(x.use == y.use && x.sequence == y.sequence && x.pages == y.pages &&
                    x.written == y.written && x.live == y.live && x.erased == y.erased)
            << "summary of block " << i;
    }
    ASSERT_EQ(a.damage.size(), b.damage.size());
    for (size_t i = 0; i < a.damage.size(); i++) {
        const damaged_page &x = a.damage[i], &y = b.damage[i];
        EXPECT_TRUE(x.page == y.page && x.why == y.why && memcmp(&x.tags, &y.tags, sizeof x.tags) == 0 &&
                    x.block_sequence == y.block_sequence && x.beside == y.beside)
            << "damage " << i << " at page " << x.page;
    }
    ASSERT_EQ(a.unreadable.size(), b.unreadable.size());
    for (size_t i = 0; i < a.unreadable.size(); i++) {
        const unreadable_range &x = a.unreadable[i], &y = b.unreadable[i];
        EXPECT_TRUE(x.from == y.from && x.to == y.to && x.records == y.records && x.error == y.error);
    }
    EXPECT_EQ(a.cut_bytes, b.cut_bytes);
    EXPECT_EQ(a.split_blocks, b.split_blocks);
    EXPECT_EQ(a.fitting_block_pages, b.fitting_block_pages);

    const dump_past &p = one.past, &q = many.past;
    EXPECT_EQ(p.as_of_met, q.as_of_met);
    EXPECT_TRUE(p.first.sequence == q.first.sequence && p.first.page == q.first.page);
    EXPECT_TRUE(p.last.sequence == q.last.sequence && p.last.page == q.last.page);
    EXPECT_EQ(p.sequences, q.sequences);
    EXPECT_EQ(p.hidden, q.hidden);
    const auto same_pages = [](const std::vector<history_page> &x, const std::vector<history_page> &y,
                               const char *what) {
        ASSERT_EQ(x.size(), y.size()) << what;
        for (size_t i = 0; i < x.size(); i++)
            EXPECT_TRUE(x[i].sequence == y[i].sequence && x[i].page == y[i].page &&
                        x[i].object == y[i].object && x[i].chunk == y[i].chunk && x[i].mtime == y[i].mtime)
                << what << " page " << i;
    };
    same_pages(p.pages, q.pages, "history");
    same_pages(p.after, q.after, "after the position");
}

// Jobs that cut a small dump into reads of one block each, and into a few
// reads of several blocks.
constexpr unsigned JOB_COUNTS[] = {2, 3, 16};

// Builds the dump's index on one thread and at each job count, for each
// way of asking for the past, and expects them all alike.
void expect_threads_build_the_same(const std::string &bytes, const dump_layout &layout)
{
    const int fd = dumptest::dump_file(bytes);
    ASSERT_GE(fd, 0);
    dump_position middle{};
    for (past_asked asked : {past_asked::none, past_asked::recording, past_asked::filtered}) {
        SCOPED_TRACE("past asked " + std::to_string(static_cast<int>(asked)));
        built one;
        build(one, fd, layout, bytes.size(), 1, asked, middle);
        ASSERT_TRUE(one.ok);
        if (asked == past_asked::none) {
            // As of a write halfway between the first and the last.
            middle = one.past.first;
            middle.sequence += (one.past.last.sequence - one.past.first.sequence) / 2;
        }
        for (unsigned jobs : JOB_COUNTS) {
            SCOPED_TRACE("jobs " + std::to_string(jobs));
            built many;
            build(many, fd, layout, bytes.size(), jobs, asked, middle);
            expect_same_index(one, many);
            if (testing::Test::HasFailure())
                break;
        }
    }
    close(fd);
}

// The dump's layout, found the same on threads, each scoring its share of
// the candidates.
dump_layout layout_of(const std::string &bytes)
{
    const int fd = dumptest::dump_file(bytes);
    const layout_found found = find_layout(fd, 0, bytes.size(), {});
    EXPECT_TRUE(found.found) << (found.fitting.empty() ? "no layout fits" : found.fitting[0]);
    for (unsigned jobs : JOB_COUNTS) {
        const layout_found threaded = find_layout(fd, 0, bytes.size(), {}, jobs);
        EXPECT_EQ(threaded.found, found.found);
        EXPECT_EQ(layout_name(threaded.layout), layout_name(found.layout));
        EXPECT_EQ(threaded.layout.block_pages, found.layout.block_pages);
        EXPECT_EQ(threaded.fitting, found.fitting);
        EXPECT_EQ(threaded.others.size(), found.others.size());
        EXPECT_EQ(threaded.valid_pages, found.valid_pages);
        EXPECT_EQ(threaded.contradicting_pages, found.contradicting_pages);
        EXPECT_EQ(threaded.pages_looked_at, found.pages_looked_at);
    }
    close(fd);
    return found.layout;
}

class DumpIndexThreads : public testing::TestWithParam<physical_form>
{
};

TEST_P(DumpIndexThreads, BuildTheIndexOneThreadBuilds)
{
    for (uint32_t seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const dump_model::dump made = dump_model::make_dump(seed, GetParam());
        const dump_layout layout = layout_of(made.bytes);
        ASSERT_FALSE(HasFailure());
        expect_threads_build_the_same(made.bytes, layout);
        if (HasFailure())
            break;
    }
}

std::vector<physical_form> forms_with_spare()
{
    std::vector<physical_form> forms = dump_model::physical_forms();
    std::erase_if(forms, [](const physical_form &f) { return f.strip_spare; });
    return forms;
}

INSTANTIATE_TEST_SUITE_P(Forms, DumpIndexThreads, testing::ValuesIn(forms_with_spare()),
                         [](const testing::TestParamInfo<physical_form> &form) {
                             std::string name;
                             for (const char *p = form.param.name; *p != '\0'; p++)
                                 name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return name;
                         });

// Damage a thread may meet at the edge of its reads: tags no ECC mends and
// sequence numbers against their block's in many blocks, a dump cut inside
// a page and inside a block, a block marked bad.
TEST(DumpIndexThreadsDamaged, BuildTheIndexOneThreadBuilds)
{
    physical_form form;
    form.tags_ecc = true;
    const dump_model::dump made = dump_model::make_dump(5, form);
    const dump_layout layout = layout_of(made.bytes);
    ASSERT_FALSE(HasFailure());
    struct damage_case {
        const char *name;
        std::string (*damage)(std::string bytes, const dump_layout &l);
    };
    // The tags start at spare byte 2, after the bad-block marker.
    const damage_case cases[] = {
        {"two bits of the tags in a page of every block",
         [](std::string b, const dump_layout &l) {
             for (size_t at = 3 * l.record(); at + l.record() <= b.size(); at += 61 * l.record())
                 b[at + l.page + 2 + 6] = static_cast<char>(b[at + l.page + 2 + 6] ^ 0x11);
             return b;
         }},
        {"a sequence number's bit in the first page of every block",
         [](std::string b, const dump_layout &l) {
             for (size_t at = 0; at + l.record() <= b.size(); at += l.block_pages * l.record())
                 b[at + l.page + 2 + 1] = static_cast<char>(b[at + l.page + 2 + 1] ^ 0x02);
             return b;
         }},
        {"cut inside a page",
         [](std::string b, const dump_layout &) { return b.substr(0, b.size() - 1000); }},
        {"cut inside a block",
         [](std::string b, const dump_layout &l) {
             return b.substr(0, (4 * l.block_pages + 5) * l.record());
         }},
        {"a block marked bad",
         [](std::string b, const dump_layout &l) {
             b[2 * l.block_pages * l.record() + l.page] = 0;
             return b;
         }},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_threads_build_the_same(c.damage(made.bytes, layout), layout);
    }
}

// Settling shares the slots and the objects among the threads: one file's
// chunks written last to first across most shares, another's with a hole
// between each two, and many files' chunks
// taken in turns, some rewritten, some cut off by a shrinking header or a
// deletion, sort and settle as on one thread.
TEST(DumpIndexThreadsSettled, SettleTheChunksOneThreadSettles)
{
    dumptest::dump d = dumptest::make_dump(512, 16, spare_tags_at(0, false), byte_order::little, 32);
    for (uint32_t chunk = 2500; chunk >= 1; chunk--)
        dumptest::add_data(d, 300, chunk, "w");
    for (uint32_t n = 0; n < 200; n++)
        dumptest::add_data(d, 301, 399 - 2 * n, "holes between");
    for (uint32_t chunk = 1; chunk <= 6; chunk++) {
        for (uint32_t id = 400; id < 700; id++)
            dumptest::add_data(d, id, chunk, std::string(chunk, 'x'));
    }
    for (uint32_t id = 400; id < 700; id += 7)
        dumptest::add_data(d, id, 3, "again");
    for (uint32_t id = 401; id < 700; id += 11)
        dumptest::add_header(d, id, {.name = "cut", .size = 1000, .shrink = true});
    for (uint32_t id = 402; id < 700; id += 13)
        dumptest::add_header(d, id, {.parent = DELETED_ID, .name = "gone", .size = 600});
    expect_threads_build_the_same(dumptest::finished(d), d.layout);
}

} // namespace
