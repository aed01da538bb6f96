// The pass over a dump on several threads. What a page holds depends on
// the page alone, so the threads read and decode the dump's reads in any
// order; what the index makes of a block depends on the blocks before it
// (the newest page of a chunk, the damage and the blocks in dump order, the
// past), so the calling thread takes each read's blocks in dump order, as
// the pass on one thread takes them. A ring of slots bounds what stands
// read but not yet taken.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "core/image.h"
#include "formats/dump_index_pass.h"

namespace
{

// A read: whole blocks, where the shares of two threads meet; a few reads
// for each thread, so that a small dump is shared too; at most 512 KiB or
// one block, so that the reads in hand stay few.
size_t read_size(const dump_layout &l, uint64_t bytes, unsigned jobs)
{
    const size_t block_bytes = l.block_pages * l.record();
    const uint64_t blocks = bytes / block_bytes + 1;
    const size_t most = std::max<size_t>(1, (size_t{512} << 10) / block_bytes);
    // cppcheck-suppress redundantAssignment
    const uint64_t share = blocks / (uint64_t{jobs} * 4);
    return block_bytes * static_cast<size_t>(std::clamp<uint64_t>(share, 1, most));
}

struct read_slot {
    // The one thread that reads into the slot and the one that takes from
    // it wait here for each other.
    std::mutex lock;
    std::condition_variable changed;
    // Under lock: the read the slot is for (the one a ring after the last
    // it held, once that was taken), and whether it holds it.
    uint64_t read = 0;
    bool ready = false;
    std::unique_ptr<unsigned char[]> bytes;
    size_t want = 0, got = 0;
    std::vector<unreadable_range> unreadable;
    std::vector<decoded_block> blocks;
};

struct shared_pass {
    dump_layout layout;
    int fd;
    uint64_t start, end;
    size_t read_bytes;
    uint64_t reads; // the pass's reads, the last perhaps short
    std::vector<read_slot> slots;
    std::atomic<uint64_t> next{0}; // the next read a thread takes up
    std::atomic<bool> stop{false}; // the pass ends before its last read
};

void fill_slot(const shared_pass &p, uint64_t read, read_slot &slot)
{
    const uint64_t at = p.start + read * p.read_bytes;
    slot.want = static_cast<size_t>(std::min<uint64_t>(p.read_bytes, p.end - at));
    slot.unreadable.clear();
    slot.got = read_dump_bytes(p.layout, p.fd, slot.bytes.get(), slot.want, at, slot.unreadable);
    decode_read(p.layout, slot.bytes.get(), slot.got, slot.blocks);
}

void *read_share(void *arg)
{
    shared_pass &p = *static_cast<shared_pass *>(arg);
    const uint64_t ring = p.slots.size();
    for (;;) {
        const uint64_t read = p.next++;
        if (read >= p.reads || p.stop)
            return nullptr;
        read_slot &slot = p.slots[read % ring];
        {
            std::unique_lock<std::mutex> held(slot.lock);
            slot.changed.wait(held, [&] { return p.stop || slot.read == read; });
            if (p.stop)
                return nullptr;
        }
        fill_slot(p, read, slot);
        std::lock_guard<std::mutex> held(slot.lock);
        slot.ready = true;
        slot.changed.notify_all();
    }
}

// Pages that could not be read, joined to the last stretch where they
// follow it, as the pass on one thread joins them.
void add_unreadable(std::vector<unreadable_range> &into, const std::vector<unreadable_range> &from)
{
    for (const unreadable_range &r : from) {
        if (!into.empty() && into.back().to == r.from) {
            into.back().to = r.to;
            into.back().records += r.records;
        } else {
            into.push_back(r);
        }
    }
}

bool take_reads(dump_index &index, shared_pass &p)
{
    const uint64_t ring = p.slots.size();
    for (uint64_t read = 0; read < p.reads; read++) {
        read_slot &slot = p.slots[read % ring];
        {
            std::unique_lock<std::mutex> held(slot.lock);
            slot.changed.wait(held, [&] { return slot.ready; });
        }
        index.bytes_read += slot.got;
        add_unreadable(index.unreadable, slot.unreadable);
        const uint64_t at = p.start + read * p.read_bytes;
        if (!take_read(index, slot.bytes.get(), slot.got, at, slot.blocks))
            return false;
        // A dump that ends before its size said ends the pass there.
        if (slot.got < slot.want)
            return true;
        std::lock_guard<std::mutex> held(slot.lock);
        slot.ready = false;
        slot.read = read + ring;
        slot.changed.notify_all();
    }
    return true;
}

constexpr size_t READER_STACK = size_t{256} << 10;
constexpr size_t READS_HELD = size_t{16} << 20;

} // namespace

threaded_pass read_on_threads(dump_index &index, int fd, unsigned jobs)
{
    const dump_layout &l = index.layout;
    if (index.end - index.start < l.record())
        return threaded_pass::not_started;
    shared_pass p;
    p.layout = l;
    p.fd = fd;
    p.start = index.start;
    p.end = index.end;
    p.read_bytes = read_size(l, index.end - index.start, jobs);
    p.reads = (index.end - index.start - l.record()) / p.read_bytes + 1;
    if (p.reads < 2)
        return threaded_pass::not_started;
    // The reads in hand take at most READS_HELD: two a thread where they
    // fit, one being taken while the next is read, else one more than the
    // threads, which are no more than fit so.
    const size_t fitting = std::max<size_t>(2, READS_HELD / p.read_bytes);
    const size_t threads_wanted = std::min<uint64_t>({jobs, p.reads, fitting - 1});
    const size_t ring = std::max(threads_wanted + 1, std::min(threads_wanted * 2, fitting));
    p.slots = std::vector<read_slot>(std::min<uint64_t>(ring, p.reads));
    for (size_t i = 0; i < p.slots.size(); i++) {
        p.slots[i].read = i;
        p.slots[i].bytes = std::make_unique_for_overwrite<unsigned char[]>(p.read_bytes);
    }
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    const bool attr_made = pthread_attr_init(&attr) == 0;
    if (attr_made)
        (void)pthread_attr_setstacksize(&attr, READER_STACK);
    // A thread that cannot be had leaves its share to the others.
    for (size_t i = 0; i < threads_wanted; i++) {
        pthread_t t{};
        if (pthread_create(&t, attr_made ? &attr : nullptr, read_share, &p) != 0)
            break;
        threads.push_back(t);
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
    if (threads.empty())
        return threaded_pass::not_started;
    const bool taken = take_reads(index, p);
    p.stop = true;
    for (read_slot &slot : p.slots) {
        std::lock_guard<std::mutex> held(slot.lock);
        slot.changed.notify_all();
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    return taken ? threaded_pass::done : threaded_pass::failed;
}
