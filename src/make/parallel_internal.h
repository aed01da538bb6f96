// What the files of extraction on several threads share: the run the
// threads share and each worker's own, what became of each object, and the
// steps one file of them takes for another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/uio.h>
#include <unordered_map>
#include <vector>

#include "core/image.h"
#include "core/make_at.h"
#include "formats/dump_source.h"
#include "make/parallel.h"
#include "make/plan.h"
#include "make/restore.h"

// As the confined walk and the sequential run open them.
constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t WINDOW = size_t{1} << 20;

// What became of an object made off the main thread, told later in image
// order.
struct object_result {
    outcome result = outcome::made;
    // Out of descriptors: made again on the main thread once the others
    // are done, so that nothing is lost for the threads' own descriptors.
    bool deferred = false;
    bool cut_short = false;
    // The image could not be read where the plan found the object: the run
    // is made again in image order, which tells what that cost.
    bool unread = false;
    int64_t size = 0;
    int64_t written = 0;
    int write_error = 0;
    // Why it was passed over, told as a message made only then.
    int error = 0;
    bool header_read = true; // false: the error was the image's, told as it is
    restore_notes notes;
};

// A directory made on a thread, kept for the main thread to count and keep
// in image order once all are made.
struct directory_made {
    uint32_t object;       // its place in the plan
    int error = 0;         // not made (errno): the run goes back to image order
    bool deferred = false; // out of descriptors: made again on the main thread
    bool made = false;     // mkdirat done; the owner and attributes may wait
    bool counted = false;  // told to the progress line
    bool kept = false;     // opened: its mode and times are set at the end
    uint32_t mode = 0;     // the header's
    object_meta meta{};
};

// A worker's window on the image, left unfilled until it is read into: its
// pages are had on the worker's own thread, and only as far as it reads.
struct image_bytes {
    std::unique_ptr<unsigned char[]> bytes;
    size_t count = 0;
    unsigned char *data() { return bytes.get(); }
    size_t size() const { return count; }
    void resize(size_t n)
    {
        bytes = std::make_unique_for_overwrite<unsigned char[]>(n);
        count = n;
    }
};

// A place among the plan's pieces: the piece (its index in plan.pieces) and
// the stretch within it; {piece + 1, 0} is the end of piece.
struct stretch_at {
    uint32_t piece = 0;
    uint32_t stretch = 0;
};

// A stretch of a large file's content that any thread may write, at its
// own offset in the file, once the file is made.
struct content_range {
    uint32_t file = 0; // its place in shared_run::split
    stretch_at from{};
    stretch_at to{};
    int64_t start = 0;  // the file offset of its first byte
    uint64_t reach = 0; // how far in the image its reads need go
    // What writing it came to, as file_writes has it.
    int error = 0;
    bool unread = false;
    int64_t written = 0;
    int64_t stored = 0;
};

// A file whose content is written in ranges: made by the thread that owns
// its directory, given its metadata by the thread that writes its last
// range, through the descriptor it was made with.
struct split_file {
    uint32_t object = 0;
    uint32_t first_range = 0;
    uint32_t range_count = 0;
    int64_t size = 0; // the bytes its content takes, holes included
    // Set by the thread that makes it, before its ranges are handed out.
    int fd = -1;
    mode_t opened_bits = 0;
    object_meta meta{};
    std::vector<unsigned char> record; // its header's record
    // Under shared_run::ranges_lock.
    bool settled = false;               // its ranges handed out, or dropped with the file
    uint32_t next_range = 0;            // the next to be taken, once handed out
    uint32_t writing = 0;               // threads writing its ranges
    uint32_t left = 0;                  // ranges not yet written
    uint32_t first_failed = UINT32_MAX; // the first range that failed, if one has
};

struct worker;
using group_maker = void (*)(worker &w, size_t group);

// What one worker has made so far, written by that worker alone, on a cache
// line of its own so that the others' counts do not move it.
struct alignas(64) made_count {
    std::atomic<uint64_t> objects{0};
};

// The workers' threads, started for the first phase and kept for the
// others: starting a thread costs as much as making a few directories, and a
// run has a phase for each depth of its tree. Each phase hands them the
// workers from 1 to jobs (the main thread is worker 0).
struct worker_pool {
    std::mutex lock;
    std::condition_variable phase_started;
    std::condition_variable phase_done;
    std::vector<worker> *workers = nullptr;
    std::vector<pthread_t> threads; // threads[i] runs worker i + 1
    uint64_t phase = 0;
    size_t jobs = 0;    // the phase's workers, the main thread's among them
    size_t running = 0; // threads not yet done with the phase
    bool stopping = false;
};
// Stops the pool's threads and waits for them.
void stop_pool(worker_pool &pool);

struct shared_run {
    const plan &p;
    const restoring &r;
    std::vector<object_result> &results;
    // What the threads share out in the phase in hand: the objects (or
    // directories) grouped by the directory they are made in.
    std::vector<uint32_t> order{};
    std::vector<uint32_t> groups{}; // group g: order[groups[g], groups[g + 1])
    group_maker make = nullptr;
    std::vector<directory_made> directories{}; // every directory, in image order
    worker_pool *pool = nullptr;               // where set, the threads of every phase
    int image_fd;
    int dest_fd;
    size_t chunk;
    size_t spare;
    bool sparse;
    // The run, read alone: its input reads a header again where the plan
    // found it (input_kind::read_header_at).
    const run_state *run;
    bool in_stretches;   // the input's objects are read as stretches (input_kind)
    size_t header_bytes; // what a header's read takes
    std::atomic<size_t> next_group{0};
    // The progress line, drawn by the main thread alone, counts what the
    // threads have made so far: the objects are told only once all are.
    status_line *status = nullptr;  // nullptr: no line drawn
    std::vector<made_count> made{}; // one per worker where the line is drawn
    // The main thread's run, whose walk and records are its alone: no other
    // thread touches it.
    core_run *core = nullptr;
    uint32_t start_depth = 0;          // the names stripped from every path
    bool keep = false;                 // -k: what stands in the destination is kept
    std::atomic<bool> replaced{false}; // something that stood there was removed
    // Large files whose content several threads write, and their ranges;
    // open while the threads make the files.
    std::vector<split_file> split{};
    std::vector<content_range> ranges{};
    std::unordered_map<uint32_t, uint32_t> split_of{}; // object -> split
    // By object, set before the hard links are made: 1 where a link's
    // target was made by this run (or is no object of the plan), 0 where
    // what stands at its path is another's.
    std::vector<uint8_t> target_made{};
    bool ranges_open = false;
    std::mutex ranges_lock{};
    std::condition_variable ranges_ready{};
    std::vector<uint32_t> handed_out{}; // files with ranges not yet taken
    size_t unsettled = 0;               // ranges of files not yet made or dropped
    uint32_t writing = 0;               // threads writing ranges
};

struct worker {
    shared_run *s = nullptr;
    image_bytes window; // image bytes in hand
    uint64_t window_start = 0;
    size_t window_size = 0;
    std::vector<unsigned char> record; // the header's record data area (a dump's whole record)
    iovec pieces[GATHER_MAX];
    // The last try: running out of descriptors fails the object, as it
    // does in the sequential run, instead of deferring it.
    bool last_try = false;
    bool draws_progress = false; // the main thread's, where the line is drawn
    made_count *made = nullptr;  // where the line is drawn
    // The line's count of objects made, summed over the workers once per
    // so many of its updates: each sum reads every other worker's line.
    uint64_t made_seen = 0;
    unsigned updates_since_sum = 0;
    // How far the next read of the image may reach: over the objects of the
    // directory in hand that follow closely, so that one read serves many.
    uint64_t ahead = 0;
};

// ---- reaching a directory on a thread's own descriptors (parallel_reach.cpp) --

int open_directory_beneath(int dest, uint32_t start_depth, const path_entry *dir);
make_rule thread_rule(const shared_run &s);
void note_replaced(shared_run &s, const made_at &made);
int reach(core_run &core, path_entry *dir);
bool read_header_record(const run_state &run, uint64_t place, std::vector<unsigned char> &record);

// ---- content (parallel_content.cpp) ----------------------------------------------

// The writes of one file, as the sequential copy makes them: gathered,
// records of zeros skipped as holes where sparse, the rest written at once
// after a write that takes less than asked.
struct file_writes {
    gathered_writes out;
    bool unread = false; // out.error is the image's, not the file's
};

bool load_from(worker &w, uint64_t offset, uint64_t end, size_t min);
uint64_t piece_end(const plan &p, const content_piece_at &piece);
void write_content(worker &w, const planned_object &o, file_writes &f);
// One range's stretches, zeros at its end left to the file's last step.
void write_range(worker &w, const planned_object &o, file_writes &f, const content_range &range);

// ---- a large file's content in ranges (parallel_ranges.cpp) ------------------------

// Splits the large files' content into ranges for jobs threads to share.
void split_large_files(shared_run &s, size_t jobs);
// Hands the ranges of the file just made at fd out to the threads; false
// where its content is written whole by the caller.
bool hand_out_ranges(const worker &w, uint32_t object, int fd, mode_t opened_bits, const object_header &h);
// The ranges of an object its thread has done with, unless handed out,
// dropped.
void settle_ranges(shared_run &s, uint32_t object);
// Writes a range handed out, if one is (alone: of a file no other thread
// writes), and, for its file's last, gives the file its size and
// metadata; false where none was to be had.
bool write_a_range(worker &w, bool alone);
// Waits for ranges to be handed out; false once none will be.
bool ranges_to_come(shared_run &s);

// ---- one object (parallel_object.cpp) ----------------------------------------------

// What a file's content takes of the image file: the bytes its pieces read
// (bytes), and the stretch from the first to the last of them (extent); a
// dump's pages of one file may lie anywhere, in any order.
struct content_reads {
    uint64_t bytes = 0;
    uint64_t extent = 0;
};

void object_made(worker &w, bool made);
void passed_over(object_result &res, const planned_object &, const object_header *h, const unsigned char *,
                 outcome result, int error);
uint64_t span_end(const shared_run &s, const planned_object &o);
content_reads reads_of(const plan &p, const planned_object &o);
const object_header *read_header(worker &w, const planned_object &o, object_header &h);
void make_object(worker &w, uint32_t index, int dir);
void make_group(worker &w, size_t group);
void make_hard_link(const run_state &run, shared_run &s, const planned_object &o, bool target_made,
                    object_result &res);
// A link not made, told in its header's words where the header can be read
// again.
void link_not_made(const run_state &run, const planned_object &o, outcome result, int error,
                   object_result &res);

// ---- hard links (parallel_links.cpp) -----------------------------------------------

// Every hard link of the plan, once every other object is made: on the
// threads, one directory's links to a group, then those a thread could
// not make, and each link to another link, on the main thread in image
// order.
void make_links(const run_state &run, shared_run &s, std::vector<worker> &workers);

// ---- the workers and their grouping (parallel_workers.cpp) ------------------------

// s.order and s.groups for items: those alone says so each a group of their
// own, first, then the rest grouped by the directory parent_of gives, at
// most most to a group, each group in the order its first item comes.
template <typename Parent, typename Alone>
void group_items(shared_run &s, const std::vector<uint32_t> &items, Parent parent_of, Alone alone,
                 uint32_t most = UINT32_MAX)
{
    std::unordered_map<const path_entry *, uint32_t> group_of;
    std::vector<uint32_t> member_group(items.size());
    std::vector<uint32_t> sizes;
    for (uint32_t item : items) {
        if (alone(item))
            sizes.push_back(1);
    }
    uint32_t alone_so_far = 0;
    for (size_t i = 0; i < items.size(); i++) {
        if (alone(items[i])) {
            member_group[i] = alone_so_far++;
            continue;
        }
        auto [it, added] = group_of.try_emplace(parent_of(items[i]), static_cast<uint32_t>(sizes.size()));
        if (added || sizes[it->second] == most) {
            it->second = static_cast<uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        sizes[it->second]++;
        member_group[i] = it->second;
    }
    s.groups.assign(sizes.size() + 1, 0);
    for (size_t g = 0; g < sizes.size(); g++)
        s.groups[g + 1] = s.groups[g] + sizes[g];
    std::vector<uint32_t> filled(s.groups.begin(), s.groups.end() - 1);
    s.order.resize(items.size());
    for (size_t i = 0; i < items.size(); i++)
        s.order[filled[member_group[i]]++] = items[i];
}

template <typename Parent>
void group_by_parent(shared_run &s, const std::vector<uint32_t> &items, Parent parent_of)
{
    group_items(s, items, parent_of, [](uint32_t) { return false; });
}

size_t window_needed(const shared_run &s);
void start_worker(worker &w, shared_run &s, size_t window);
void group_by_directory(shared_run &s);
void run_groups(shared_run &s, std::vector<worker> &workers, group_maker make);

// ---- directories, a depth at a time (parallel_directories.cpp) --------------------

void walk_after_replacing(shared_run &s);
bool make_directories(restoring &r, shared_run &s, std::vector<worker> &workers);

// ---- telling in image order (parallel_tell.cpp) -----------------------------------

void tell_in_order(run_state &run, restoring &r, const plan &p, const std::vector<object_result> &results);
