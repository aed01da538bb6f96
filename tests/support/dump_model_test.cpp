// The model of a running file system's flash, checked apart from any reader:
// tags ECC against values worked by hand, every page decoding back to the
// tags the model meant, sequence numbers, live data surviving garbage
// collection, and the expected tree against a replay of the operations.
#include "dump_model.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace dump_model;

namespace
{

// Starts from sixteen zero bytes and sets the listed positions, so a case names just the bytes
// that matter. Positions must lie in 0 to 15, since the array index is not checked, and a position
// given twice keeps its last value.
std::array<uint8_t, 16> tag_bytes(std::initializer_list<std::pair<int, uint8_t>> set)
{
    std::array<uint8_t, 16> b{};
    for (auto [at, v] : set)
        b[static_cast<size_t>(at)] = v;
    return b;
}

TEST(TagsEcc, MatchesHandWorkedValues)
{
    struct ecc_case {
        std::array<uint8_t, 16> bytes;
        uint8_t column;
        uint32_t line, line_prime;
    };
    // In the last case the three bytes XOR to 0x05, so bits 0 and 2 have odd parity: 0x15 ^ 0x19 =
    // 0x0C, the same as 0x0F ^ 0x03. The line is 3 ^ 9 = 10, and the prime is 10 too, because the
    // two complements cancel.
    const ecc_case cases[] = {
        {tag_bytes({}), 0, 0, 0},
        // Bit 0 of byte 0: column bits 0, 2, 4; byte 0 is odd, so ~0 in the prime.
        {tag_bytes({{0, 0x01}}), 0x15, 0, 0xFFFFFFFF},
        // Bit 7 of byte 5: column bits 1, 3, 5; line 5, prime ~5.
        {tag_bytes({{5, 0x80}}), 0x2A, 5, 0xFFFFFFFA},
        // Bytes 3 (0x01) and 9 (0x07) odd, byte 12 (0x03) even.
        {tag_bytes({{3, 0x01}, {9, 0x07}, {12, 0x03}}), 0x0F ^ 0x03, 3 ^ 9, ~3U ^ ~9U},
    };
    for (const ecc_case &c : cases) {
        const tags_ecc ecc = compute_tags_ecc(c.bytes.data());
        EXPECT_EQ(ecc.column, c.column);
        EXPECT_EQ(ecc.line, c.line);
        EXPECT_EQ(ecc.line_prime, c.line_prime);
    }
}

TEST(TagsEcc, CorrectsOneFlipAndRefusesTwo)
{
    const std::array<uint8_t, 16> good =
        tag_bytes({{0, 0x61}, {1, 0x10}, {4, 0x05}, {7, 0x10}, {8, 0x01}, {12, 0x34}});
    const tags_ecc ecc = compute_tags_ecc(good.data());
    // Bit n of the 128 lives in byte n / 8 under mask 1 << (n % 8); bit 13, for example, is 0x20
    // in byte 1.
    for (int bit = 0; bit < 128; bit++) {
        std::array<uint8_t, 16> b = good;
        b[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_EQ(check_tags_ecc(b.data(), ecc), ecc_result::corrected) << bit;
        ASSERT_EQ(b, good) << bit;
        // Starting at bit + 1 keeps the two flips apart, as flipping one bit twice would restore
        // it. The step of 7 samples the pairs while still moving through different bit positions
        // of the bytes.
        for (int second = bit + 1; second < 128; second += 7) {
            std::array<uint8_t, 16> two = good;
            two[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1 << (bit % 8));
            two[static_cast<size_t>(second / 8)] ^= static_cast<uint8_t>(1 << (second % 8));
            // Flips in bytes a and b change line and line_prime by the same a ^ b, and two in one
            // byte change neither. A single flip makes the two changes complements of each other,
            // which is how the cases are told apart.
            ASSERT_EQ(check_tags_ecc(two.data(), ecc), ecc_result::uncorrectable) << bit << " " << second;
        }
    }
    // One flip in the ECC itself leaves the tags good.
    for (tags_ecc hit : {tags_ecc{static_cast<uint8_t>(ecc.column ^ 4), ecc.line, ecc.line_prime},
                         tags_ecc{ecc.column, ecc.line ^ 0x100, ecc.line_prime},
                         tags_ecc{ecc.column, ecc.line, ecc.line_prime ^ 1}}) {
        // A fresh copy each time, because the check may write to its input; the comparison with
        // good then shows that a hit in the ECC left the tag bytes alone.
        std::array<uint8_t, 16> b = good;
        EXPECT_EQ(check_tags_ecc(b.data(), hit), ecc_result::ecc_hit);
        EXPECT_EQ(b, good);
    }
}

size_t record_bytes(const physical_form &form)
{
    // This is the stride from one page to the next in the dump: 2048 + 64 = 2112 bytes for the
    // default sizes, or 2048 once the spare is stripped.
    return form.page + (form.strip_spare ? 0 : form.spare);
}

// Every page the file system wrote decodes from the dump to the tags it
// meant; flipped pages are corrected, doubly flipped ones refused, erased and
// torn ones read as unused.
TEST(DumpModel, EveryPageDecodesToTheTagsMeant)
{
    for (const physical_form &form : physical_forms()) {
        // The offsets below take block b of the model to stand at block b of the partition, which
        // does not hold once bad blocks are left out of the dump.
        if (form.bad == bad_handling::skipped)
            continue;
        SCOPED_TRACE(form.name);
        for (uint32_t seed = 1; seed <= 3; seed++) {
            const dump d = make_dump(seed, form);
            const size_t record = record_bytes(form), block = record * form.block_pages;
            size_t corrected = 0, refused = 0;
            for (size_t b = 0; b < d.model.chip.blocks.size(); b++) {
                const dump_model::block &blk = d.model.chip.blocks[b];
                if (blk.state != block_state::written && blk.state != block_state::checkpoint)
                    continue;
                for (size_t i = 0; i < form.block_pages; i++) {
                    const std::string one =
                        d.bytes.substr(d.partition_offset + b * block + i * record, record);
                    tags t;
                    bool fixed = false;
                    if (!decode_tags(form, one, &t, &fixed)) {
                        // A refused page has no tags to compare, so it is only counted; the total
                        // is matched against the dump's own count after the last block.
                        refused++;
                        continue;
                    }
                    corrected += fixed;
                    const page &p = blk.pages[i];
                    if (p.kind == page::erased || p.kind == page::torn) {
                        EXPECT_EQ(t.sequence, UNUSED) << b << "/" << i;
                        continue;
                    }
                    // The block's sequence number replaces whatever the page's own tags hold,
                    // since the number belongs to the block and encode_page takes it as a separate
                    // argument.
                    tags meant = p.t;
                    meant.sequence = blk.sequence;
                    EXPECT_EQ(t, meant) << b << "/" << i;
                }
            }
            // Equal totals catch both a flip that passed unnoticed and a correction reported on a
            // page that had none.
            EXPECT_EQ(corrected, d.pages_flipped);
            EXPECT_EQ(refused, d.pages_unusable);
        }
    }
}

// The newest page of each (object, chunk) on blocks the file system still
// uses, by (sequence, page), as a mount finds it.
std::map<std::pair<uint32_t, uint32_t>, const page *> newest_data(const flash &chip)
{
    std::map<std::pair<uint32_t, uint32_t>, std::pair<std::pair<uint32_t, size_t>, const page *>> best;
    for (const dump_model::block &b : chip.blocks) {
        if (b.state != block_state::written)
            continue;
        for (size_t i = 0; i < b.pages.size(); i++) {
            const page &p = b.pages[i];
            if (p.kind != page::data)
                continue;
            auto &slot = best[{p.t.object_id, p.t.chunk_id}];
            // Pairs compare by sequence first and page index second, so page 3 of block 0x1005
            // beats page 60 of block 0x1004. A new slot holds a null pointer, which lets the first
            // page in whatever its position.
            if (slot.second == nullptr || slot.first < std::make_pair(b.sequence, i))
                slot = {{b.sequence, i}, &p};
        }
    }
    // Drops the ordering keys. The pointers lead into chip's own pages, so the result is valid
    // only while chip lives unchanged.
    std::map<std::pair<uint32_t, uint32_t>, const page *> out;
    for (const auto &[key, v] : best)
        out[key] = v.second;
    return out;
}

TEST(DumpModel, SequencesRiseAndCollectionKeepsLiveData)
{
    size_t collected = 0;
    for (const physical_form &form : physical_forms()) {
        SCOPED_TRACE(form.name);
        for (uint32_t seed = 1; seed <= 4; seed++) {
            const dump d = make_dump(seed, form);
            const flash &chip = d.model.chip;
            collected += d.model.collections;
            std::set<uint32_t> sequences;
            for (const dump_model::block &b : chip.blocks) {
                // Retired blocks count here, as their sequence numbers must be unique too, though
                // newest_data passes them over when it looks for live pages.
                if (b.state != block_state::written && b.state != block_state::retired)
                    continue;
                EXPECT_GE(b.sequence, FIRST_SEQUENCE);
                EXPECT_TRUE(sequences.insert(b.sequence).second) << "sequence " << b.sequence << " twice";
                // Pages in order: nothing written after the first unused page.
                bool gap = false;
                // The last page is left out because a summary may stand there after unused pages.
                // Writing the bound as i + 1 also keeps an empty page list from wrapping around.
                for (size_t i = 0; i + 1 < b.pages.size(); i++) {
                    // The test comes before gap is updated, so the first erased or torn page is
                    // itself allowed and only a later non-erased page fails.
                    EXPECT_FALSE(gap && b.pages[i].kind != page::erased) << b.sequence << "/" << i;
                    gap = gap || b.pages[i].kind == page::erased || b.pages[i].kind == page::torn;
                }
            }
            // Each file's bytes stand in the newest page of their chunk; only
            // a hole (zeros) may lack one.
            const auto newest = newest_data(chip);
            for (const auto &[path, n] : d.model.expected.nodes) {
                if (n.type != 'f')
                    continue;
                const size_t D = chip.chunk_bytes;
                // Chunk ids count from 1, hence c + 1 in the lookup. A file of 5000 bytes with
                // 2048-byte chunks has chunks 1 to 3, the last slice being 904 bytes; an empty
                // file has none.
                for (size_t c = 0; c * D < n.content.size(); c++) {
                    const std::string slice = n.content.substr(c * D, D);
                    auto it = newest.find({static_cast<uint32_t>(n.ino), static_cast<uint32_t>(c + 1)});
                    if (slice.find_first_not_of('\0') == std::string::npos)
                        continue;
                    // This has to be an ASSERT, since the iterator is dereferenced right after it.
                    ASSERT_NE(it, newest.end()) << path << " chunk " << c + 1;
                    // Past a page's bytes the chunk reads as a hole.
                    const std::string &bytes = it->second->bytes;
                    EXPECT_TRUE(slice.starts_with(bytes) &&
                                slice.find_first_not_of('\0', bytes.size()) == std::string::npos)
                        << path << " chunk " << c + 1;
                }
            }
        }
    }
    // Guards against an empty success: without enough collections over all forms and seeds, the
    // checks above would say little about live data being moved.
    EXPECT_GT(collected, 20U);
}

// The operations replayed on a tree of paths, apart from the model's objects.
struct replayed_inode {
    char type;
    uint32_t perm;
    std::string content;
};

// Names and handles both point to inode numbers, and inodes are kept to the end. A file that was
// unlinked or renamed while open can therefore still be written through its handle, and hard links
// share one content. An operation on an unknown path or handle throws from at().
std::map<std::string, testimg::node> replay(const std::vector<operation> &ops)
{
    std::map<uint32_t, replayed_inode> inodes;
    std::map<std::string, uint32_t> names; // path -> inode
    std::map<uint32_t, uint32_t> handles;  // handle -> inode
    uint32_t next = 1;
    auto add = [&](const std::string &path, replayed_inode node) {
        inodes[next] = std::move(node);
        names[path] = next;
        return next++;
    };
    for (const operation &op : ops) {
        switch (op.kind) {
        case operation::mkdir:
            add(op.path, {'d', op.mode, ""});
            break;
        case operation::create:
            handles[op.handle] = add(op.path, {'f', op.mode, ""});
            break;
        case operation::symlink:
            add(op.path, {'l', 0777, op.other});
            break;
        case operation::open:
            handles[op.handle] = names.at(op.path);
            break;
        case operation::write: {
            std::string &c = inodes.at(handles.at(op.handle)).content;
            // Growing first fills any hole with zeros and keeps replace in range: 5 bytes at
            // offset 100 of a 10-byte file give 105 bytes, 90 of them zeros between.
            if (c.size() < op.offset + op.bytes.size())
                c.resize(op.offset + op.bytes.size(), '\0');
            c.replace(op.offset, op.bytes.size(), op.bytes);
            break;
        }
        case operation::truncate:
            // The new size travels in the offset field; a size beyond the present end extends the
            // file with zeros.
            inodes.at(handles.at(op.handle)).content.resize(op.offset);
            break;
        case operation::close:
            handles.erase(op.handle);
            break;
        case operation::unlink:
        case operation::rmdir:
            // Only the name goes, so other links and open handles keep their inode.
            names.erase(op.path);
            break;
        case operation::link:
            names[op.other] = names.at(op.path);
            break;
        case operation::chmod:
            inodes.at(names.at(op.path)).perm = op.mode;
            break;
        case operation::setxattr:
            break;
        case operation::rename: {
            // Moved names wait in a separate map so that the loop cannot meet them again under
            // their new paths. Matching on the path plus a slash carries a directory's contents
            // along but leaves a sibling alone: renaming a to b turns a/x into b/x and does not
            // touch ab.
            std::map<std::string, uint32_t> moved;
            for (auto it = names.begin(); it != names.end();) {
                const std::string &p = it->first;
                if (p == op.path || p.starts_with(op.path + "/")) {
                    moved[op.other + p.substr(op.path.size())] = it->second;
                    it = names.erase(it);
                } else {
                    ++it;
                }
            }
            // Plain assignment overwrites an entry already at the destination, which is how a
            // rename replaces a file.
            for (auto &[p, ino] : moved)
                names[p] = ino;
            break;
        }
        }
    }
    std::map<std::string, testimg::node> tree;
    for (const auto &[path, ino] : names) {
        const replayed_inode &i = inodes.at(ino);
        testimg::node n;
        n.type = i.type;
        n.perm = i.perm;
        n.content = i.content;
        n.ino = ino;
        tree[path] = n;
    }
    return tree;
}

// Paths by hard-link group: each group named by its first path.
std::map<std::string, std::string> groups(const std::map<std::string, testimg::node> &tree)
{
    std::map<ino_t, std::string> first;
    std::map<std::string, std::string> out;
    // Paths come in sorted order and try_emplace keeps the first one stored, so if a and c share
    // an inode, both map to a.
    for (const auto &[path, n] : tree)
        out[path] = first.try_emplace(n.ino, path).first->second;
    return out;
}

TEST(DumpModel, ExpectedTreeIsTheReplayOfItsOperations)
{
    size_t kinds_seen = 0;
    std::set<int> kinds;
    for (const physical_form &form : {physical_forms()[2], physical_forms()[0]}) {
        for (uint32_t seed = 1; seed <= 10; seed++) {
            const dump d = make_dump(seed, form);
            for (const operation &op : d.model.ops)
                kinds.insert(op.kind);
            const auto want = replay(d.model.ops);
            const auto &got = d.model.expected.nodes;
            // Equal sizes, together with each wanted path being found below, prove that the model
            // has no extra paths either.
            ASSERT_EQ(want.size(), got.size()) << seed;
            for (const auto &[path, n] : want) {
                auto it = got.find(path);
                ASSERT_NE(it, got.end()) << path;
                EXPECT_EQ(it->second.type, n.type) << path;
                EXPECT_EQ(it->second.perm, n.perm) << path;
                EXPECT_EQ(it->second.content, n.content) << path;
            }
            // The replay numbers its inodes on its own, so the numbers cannot be compared
            // directly, only which paths share one.
            EXPECT_EQ(groups(got), groups(want)) << seed;
        }
    }
    kinds_seen = kinds.size();
    // The count equals the number of enumerators in operation::kind_t, so a new kind must be
    // raised here, handled in replay and produced by these runs.
    EXPECT_EQ(kinds_seen, 13U) << "every kind of operation";
}

} // namespace
