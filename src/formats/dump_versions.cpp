#include "formats/dump_versions.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "core/image.h"

namespace
{

bool before(const history_page &a, const history_page &b)
{
    if (a.object != b.object)
        return a.object < b.object;
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.page < b.page;
}

dump_chunk chunk_of(uint32_t object, uint32_t number, uint32_t bytes, page_age age)
{
    return {static_cast<uint64_t>(number) << 32 | static_cast<uint64_t>(bytes) << 18 | object, age};
}

// A header that limits older data cuts every chunk written before it from
// where its size ends, for every later version too: the rule the index
// applies to the chunks older than such a header.
void cut_from(std::map<uint32_t, dump_chunk> &newest, uint64_t size, uint64_t chunk)
{
    const uint64_t first_cut = (size + chunk - 1) / chunk + 1;
    if (first_cut <= UINT32_MAX)
        newest.erase(newest.lower_bound(static_cast<uint32_t>(first_cut)), newest.end());
}

// A page the pass took that cannot be read again as it was: what it held is
// not known, so no later version shows what it may have replaced (a chunk
// of its index, or for a header any chunk it may have cut).
void page_unknown(version_walk &w, const history_page &p, int error)
{
    w.unread++;
    w.unread_error = error;
    if (p.chunk != 0) {
        if (p.chunk < CHUNK_END)
            w.newest[p.chunk] = chunk_of(p.object, p.chunk, 0, {0, p.page});
        return;
    }
    for (auto &[number, c] : w.newest)
        c.age.sequence = 0;
}

// The version of the header just read: the newest chunk of each index
// written by then within its size, a chunk left out where a block written
// after it and before the header is erased.
void take_version(version_walk &w, const dump_state &d, const history_page &p, uint64_t size,
                  std::vector<dump_chunk> &chunks)
{
    const uint64_t chunk = d.index.layout.chunk();
    file_version v{};
    v.id = p.object;
    v.header = {p.sequence, p.page};
    // No chunk id reaches past what the tags can number.
    v.size = std::min(size, uint64_t{CHUNK_END - 1} * chunk);
    v.chunks = (v.size + chunk - 1) / chunk;
    chunks.clear();
    // The chunks before where a header that stands cut the file since the
    // last erased block: one of them without a page may have lost it.
    const uint64_t doubtful =
        w.cut_size == UINT64_MAX ? v.chunks : std::min(v.chunks, (w.cut_size + chunk - 1) / chunk);
    uint64_t present = 0;
    for (auto it = w.newest.begin(); it != w.newest.end() && it->first <= v.chunks; ++it) {
        present += it->first <= doubtful ? 1U : 0U;
        const uint32_t written = it->second.age.sequence;
        if (written == 0 || erased_between(w.standing, written, p.sequence) > 0)
            v.lost++;
        else
            chunks.push_back(it->second);
    }
    // A chunk with no page may be a hole, or one whose every page is gone.
    if (present < doubtful && erased_between(w.standing, 0, p.sequence) > 0)
        v.lost += doubtful - present;
    const dump_position at{p.sequence, p.page % d.index.layout.block_pages};
    // Appended, where g++ 12 at -O3 warns falsely of a literal put in front
    // of a string.
    std::string suffix(1, '@');
    suffix += position_text(at);
    v.name = recovered_name_of(d, p.object, v.header, suffix);
    w.current = std::move(v);
    if (w.current.lost > 0)
        w.incomplete.push_back(w.current);
}

} // namespace

void start_versions(version_walk &w, dump_state &d)
{
    w = version_walk{};
    w.pages = std::move(d.past.pages);
    d.past.pages = {};
    std::sort(w.pages.begin(), w.pages.end(), before);
    w.standing = d.past.sequences;
    std::sort(w.standing.begin(), w.standing.end());
    w.standing.erase(std::unique(w.standing.begin(), w.standing.end()), w.standing.end());
}

int next_version(version_walk &w, const dump_state &d, std::vector<dump_chunk> &chunks)
{
    const dump_index &x = d.index;
    const dump_layout &l = x.layout;
    std::vector<unsigned char> record(l.record());
    while (w.at < w.pages.size()) {
        const history_page p = w.pages[w.at++];
        if (p.object != w.object) {
            w.object = p.object;
            w.newest.clear();
            w.cut_size = UINT64_MAX;
            w.last_sequence = 0;
        }
        if (w.last_sequence != 0 && erased_between(w.standing, w.last_sequence, p.sequence) > 0)
            w.cut_size = UINT64_MAX;
        w.last_sequence = p.sequence;
        if (p.object < FIRST_OBJECT_ID || p.object >= OBJECT_ID_END)
            continue;
        if (!read_at(d.fd, record.data(), record.size(), x.start + uint64_t{p.page} * l.record())) {
            page_unknown(w, p, errno);
            continue;
        }
        const page_read r = read_page(l, record.data());
        const page_age age{p.sequence, p.page};
        if (r.kind != (p.chunk != 0 ? page_kind::data : page_kind::header)) {
            page_unknown(w, p, 0);
            continue;
        }
        if (p.chunk != 0) {
            // Pages come in the order they were written: this one is the newest.
            if (p.chunk < CHUNK_END) {
                const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(r.tags.byte_count, l.chunk()));
                w.newest[p.chunk] = chunk_of(p.object, p.chunk, bytes, age);
            }
            continue;
        }
        const header_facts h = read_header_facts(record.data(), r.tags, l.order);
        if (h.limits) {
            cut_from(w.newest, h.gone ? 0 : h.size, l.chunk());
            w.cut_size = std::min(w.cut_size, h.gone ? 0 : h.size);
        }
        if (h.type != OBJ_TYPE_FILE || h.gone)
            continue;
        take_version(w, d, p, h.size, chunks);
        return 1;
    }
    return 0;
}

int next_listed_version(dump_state &d, listed_file &out)
{
    auto &w = *static_cast<version_walk *>(d.listed_context);
    const int next = next_version(w, d, d.listed_chunks);
    if (next > 0) {
        const file_version &v = w.current;
        out = {v.id, v.header, v.name, v.size};
    }
    return next;
}
