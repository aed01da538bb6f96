// Extraction on several threads: the workers, and the groups of objects or
// directories they share out, one directory's a group.
#include "make/parallel_internal.h"

#include <algorithm>
#include <numeric>
#include <pthread.h>

// A window's worth of the image, or the whole of a smaller one; for a dump,
// of the largest stretch one file's pages take.
size_t window_needed(const shared_run &s)
{
    const uint64_t most = std::accumulate(
        s.p.objects.begin(), s.p.objects.end(), uint64_t{s.chunk}, [&s](uint64_t m, const planned_object &o) {
            if (o.kind == planned_kind::told)
                return m;
            return std::max(m, !s.in_stretches ? reads_of(s.p, o).extent : span_end(s, o));
        });
    return most < WINDOW ? static_cast<size_t>(most) : WINDOW;
}

void start_worker(worker &w, shared_run &s, size_t window)
{
    w.s = &s;
    w.window.resize(window);
    w.record.resize(s.header_bytes);
}

namespace
{

void *work(void *arg)
{
    auto &w = *static_cast<worker *>(arg);
    const size_t groups = w.s->groups.size() - 1;
    // A large file no thread writes first, so that it is finished and
    // closed before another is made; but a thread joins another's writing
    // only once every group is taken, since the kernel writes one file on
    // one thread at a time.
    for (;;) {
        if (write_a_range(w, true))
            continue;
        const size_t g = w.s->next_group++;
        if (g < groups)
            w.s->make(w, g);
        else if (!write_a_range(w, false) && !ranges_to_come(*w.s))
            break;
    }
    return nullptr;
}

} // namespace

// ---- sharing out ----------------------------------------------------------------

namespace
{

bool made_on_threads(planned_kind kind)
{
    return kind == planned_kind::file || kind == planned_kind::symlink || kind == planned_kind::special;
}

} // namespace

// The objects the threads make, grouped by the directory they are made in;
// but a file of more content than one read of the image takes is a group of
// its own, among the first: its time goes to copying, which threads share
// whatever directory it is in, not to the directory's creations.
void group_by_directory(shared_run &s)
{
    const plan &p = s.p;
    auto large = [&s](const planned_object &o) {
        if (o.kind != planned_kind::file)
            return false;
        return (!s.in_stretches ? reads_of(s.p, o).bytes : span_end(s, o) - o.header_offset) > WINDOW;
    };
    std::vector<uint32_t> items;
    for (size_t i = 0; i < p.objects.size(); i++) {
        if (made_on_threads(p.objects[i].kind))
            items.push_back(static_cast<uint32_t>(i));
    }
    group_items(
        s, items, [&p](uint32_t i) { return p.objects[i].entry->parent; },
        [&p, &large](uint32_t i) { return large(p.objects[i]); });
}

// A worker's own needs are its window and a few names; the default stack
// would take megabytes of address space from each.
constexpr size_t WORKER_STACK = size_t{256} << 10;

namespace
{

void *take_phases(void *arg)
{
    worker &w = *static_cast<worker *>(arg);
    worker_pool *const pool = w.s->pool;
    const auto index = static_cast<size_t>(&w - pool->workers->data());
    uint64_t seen = 0;
    std::unique_lock<std::mutex> held(pool->lock);
    for (;;) {
        pool->phase_started.wait(held, [pool, index, &seen] {
            return pool->stopping || (pool->phase != seen && index < pool->jobs);
        });
        if (pool->stopping)
            return nullptr;
        seen = pool->phase;
        held.unlock();
        work(&w);
        held.lock();
        if (--pool->running == 0)
            pool->phase_done.notify_one();
    }
}

// Threads for the workers from the pool's first to jobs; fewer where no
// more can be had.
void grow_pool(worker_pool &pool, std::vector<worker> &workers, size_t jobs)
{
    pthread_attr_t attr;
    const bool attr_made = pthread_attr_init(&attr) == 0;
    if (attr_made)
        (void)pthread_attr_setstacksize(&attr, WORKER_STACK);
    while (pool.threads.size() + 1 < jobs) {
        pthread_t t{};
        if (pthread_create(&t, attr_made ? &attr : nullptr, take_phases, &workers[pool.threads.size() + 1]) !=
            0)
            break;
        pool.threads.push_back(t);
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
}

} // namespace

void stop_pool(worker_pool &pool)
{
    {
        const std::lock_guard<std::mutex> held(pool.lock);
        pool.stopping = true;
    }
    pool.phase_started.notify_all();
    for (pthread_t t : pool.threads)
        pthread_join(t, nullptr);
    pool.threads.clear();
    // A phase after this one starts threads anew.
    pool.stopping = false;
}

// The groups of the phase in hand shared out among the workers, the main
// thread's among them; each worker's window and buffers serve every phase.
void run_groups(shared_run &s, std::vector<worker> &workers, group_maker make)
{
    s.make = make;
    s.next_group = 0;
    // No more threads than directories (and large files' ranges) to share
    // among them.
    const size_t groups = s.groups.size() - 1 + (s.ranges_open ? s.ranges.size() : 0);
    size_t jobs = workers.size();
    if (groups < jobs)
        jobs = groups > 0 ? groups : 1;
    worker_pool &pool = *s.pool;
    pool.workers = &workers;
    // A thread that cannot be had leaves its share to the others.
    grow_pool(pool, workers, jobs);
    {
        const std::lock_guard<std::mutex> held(pool.lock);
        pool.jobs = std::min(jobs, pool.threads.size() + 1);
        pool.running = pool.jobs - 1;
        pool.phase++;
    }
    if (pool.jobs > 1)
        pool.phase_started.notify_all();
    work(&workers[0]);
    std::unique_lock<std::mutex> held(pool.lock);
    pool.phase_done.wait(held, [&pool] { return pool.running == 0; });
}
