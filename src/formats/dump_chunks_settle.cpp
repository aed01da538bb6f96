// Settling the chunk store on the pass's threads. Which chunks stay depends
// on each chunk alone and on what the pass left read-only (the objects, the
// limits), so shares of the slots are sifted at once; the (object, chunk)
// keys are unique, so however the sorting is shared the order is the one
// sort.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <pthread.h>
#include <vector>

#include "core/image.h"
#include "formats/dump_index_pass.h"

namespace
{

// Shares of work, a few for each thread so that one slow thread holds up
// little; the calling thread takes shares too.
struct shared_parts {
    size_t parts;
    void (*part)(void *context, size_t i);
    void *context;
    std::atomic<size_t> next{0};
};

void *take_parts(void *arg)
{
    shared_parts &s = *static_cast<shared_parts *>(arg);
    for (size_t i = s.next++; i < s.parts; i = s.next++)
        s.part(s.context, i);
    return nullptr;
}

constexpr size_t SETTLE_STACK = size_t{64} << 10;

void run_parts(size_t parts, unsigned jobs, void (*part)(void *context, size_t i), void *context)
{
    shared_parts s{parts, part, context};
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    const size_t threads_wanted = std::min<size_t>(jobs, parts);
    const bool attr_made = threads_wanted > 1 && pthread_attr_init(&attr) == 0;
    if (attr_made)
        (void)pthread_attr_setstacksize(&attr, SETTLE_STACK);
    // A thread that cannot be had leaves its shares to the others.
    for (size_t i = 1; attr_made && i < threads_wanted; i++) {
        pthread_t t{};
        if (pthread_create(&t, &attr, take_parts, &s) != 0)
            break;
        threads.push_back(t);
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
    take_parts(&s);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
}

// Shares of at least 4 KiB of slots, so that a small dump is shared too,
// as the pass shares it.
constexpr size_t LEAST_SHARE = 256;

size_t parts_for(size_t count, unsigned jobs)
{
    if (jobs < 2)
        return 1;
    return std::clamp<size_t>(count / LEAST_SHARE, 1, size_t{jobs} * 4);
}

struct sifting {
    dump_index *index;
    size_t (*keep)(dump_index &index, size_t from, size_t to);
    size_t parts;
    std::vector<size_t> kept; // per share, at the front of its slots
};

size_t share_start(size_t count, size_t parts, size_t i)
{
    return count / parts * i + count % parts * i / parts;
}

void sift_part(void *context, size_t i)
{
    sifting &s = *static_cast<sifting *>(context);
    const size_t capacity = s.index->capacity;
    s.kept[i] = s.keep(*s.index, share_start(capacity, s.parts, i), share_start(capacity, s.parts, i + 1));
}

struct object_sorting {
    dump_chunk *chunks;
    const std::vector<size_t> *starts; // each object's first chunk, and the end
    std::vector<size_t> bounds;        // the shares, on objects' starts
};

// A file's chunks numbered without a gap, each put at its place in one
// step, in place; false (nothing moved) where they leave a gap.
bool place_numbered(dump_chunk *chunks, size_t count)
{
    uint32_t lowest = UINT32_MAX, highest = 0;
    for (size_t i = 0; i < count; i++) {
        lowest = std::min(lowest, chunk_number(chunks[i]));
        highest = std::max(highest, chunk_number(chunks[i]));
    }
    // The numbers are an object's, each met once.
    if (highest - lowest != count - 1)
        return false;
    for (size_t i = 0; i < count; i++) {
        while (chunk_number(chunks[i]) - lowest != i)
            std::swap(chunks[i], chunks[chunk_number(chunks[i]) - lowest]);
    }
    return true;
}

void sort_objects_part(void *context, size_t i)
{
    const object_sorting &s = *static_cast<const object_sorting *>(context);
    const std::vector<size_t> &starts = *s.starts;
    for (size_t at = s.bounds[i]; at < s.bounds[i + 1];) {
        const size_t end = starts[chunk_object(s.chunks[at]) + 1];
        auto by_number = [](const dump_chunk &a, const dump_chunk &b) {
            return chunk_number(a) < chunk_number(b);
        };
        if (!place_numbered(s.chunks + at, end - at))
            std::sort(s.chunks + at, s.chunks + end, by_number);
        at = end;
    }
}

} // namespace

size_t sift_slots(dump_index &index, size_t (*keep)(dump_index &index, size_t from, size_t to))
{
    sifting s{&index, keep, parts_for(index.capacity, index.jobs), {}};
    s.kept.assign(s.parts, 0);
    run_parts(s.parts, index.jobs, sift_part, &s);
    size_t kept = s.kept[0];
    for (size_t i = 1; i < s.parts; i++) {
        const size_t from = share_start(index.capacity, s.parts, i);
        memmove(index.chunks + kept, index.chunks + from, s.kept[i] * sizeof(dump_chunk));
        kept += s.kept[i];
    }
    return kept;
}

void sort_chunks(const dump_index &index, size_t count)
{
    dump_chunk *chunks = index.chunks;
    // Each chunk to its object's place first, in place: objects number
    // fewer than 2^18, so a count of each puts every chunk in one step.
    std::vector<size_t> starts(OBJECT_ID_END + 1, 0);
    for (size_t i = 0; i < count; i++)
        starts[chunk_object(chunks[i]) + 1]++;
    for (size_t id = 0; id < OBJECT_ID_END; id++)
        starts[id + 1] += starts[id];
    std::vector<size_t> heads(starts.begin(), starts.end() - 1);
    for (uint32_t id = 0; id < OBJECT_ID_END; id++) {
        while (heads[id] < starts[id + 1]) {
            dump_chunk moving = chunks[heads[id]];
            uint32_t owner = chunk_object(moving);
            while (owner != id) {
                std::swap(moving, chunks[heads[owner]++]);
                owner = chunk_object(moving);
            }
            chunks[heads[id]++] = moving;
        }
    }
    // cppcheck-suppress unreadVariable
    heads = {}; // its memory goes before the sort takes its own
    // Then each object's chunks by number, shares of whole objects at once.
    object_sorting s{chunks, &starts, {}};
    const size_t parts = parts_for(count, index.jobs);
    s.bounds.push_back(0);
    for (size_t i = 1; i < parts; i++) {
        const size_t at = share_start(count, parts, i);
        const size_t bound = at == 0 ? 0 : starts[chunk_object(chunks[at - 1]) + 1];
        s.bounds.push_back(std::max(bound, s.bounds.back()));
    }
    s.bounds.push_back(count);
    run_parts(parts, index.jobs, sort_objects_part, &s);
}
