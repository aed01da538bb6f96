#include "formats/mapped_image.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t WINDOW = size_t{8} << 20;
// Windows held at once where threads map ahead: the pass's own and those
// mapped for it. A thread takes in a window's pages more slowly than the pass
// goes through them, so several map at once.
constexpr size_t WINDOWS_AHEAD = 6;
constexpr unsigned MOST_HELPERS = 8;
// Records the pass asks the processor for before it comes to them: its time
// goes to waiting for the header and tags of each record from memory.
constexpr size_t RECORDS_AHEAD = 4;
constexpr size_t CACHE_LINE = 64;
// A helper needs little more than its frame.
constexpr size_t HELPER_STACK = size_t{64} << 10;

} // namespace

// One window of the sequence the pass goes through, mapped by a helper. Its
// place in memory is atomic: the handler of a lost page reads it.
struct window_slot {
    std::atomic<unsigned char *> map{nullptr};
    std::atomic<size_t> size{0};
    uint64_t from = 0;
    uint64_t index = UINT64_MAX; // its window of the sequence
    bool ready = false;
    int error = 0; // errno where it could not be mapped
};

// The helpers share the sequence of windows out in order, each mapping the
// next window not yet taken once the pass has left the one its slot held.
struct read_ahead {
    mapped_image *m = nullptr;
    std::mutex lock;
    // Waking a thread costs more than the pass spends on many records: each
    // side wakes the other only where it waits.
    std::condition_variable window_mapped; // the pass waits for its next window
    std::condition_variable window_left;   // helpers wait for a slot to map into
    bool pass_waits = false;
    unsigned helpers_idle = 0;
    window_slot slots[WINDOWS_AHEAD];
    uint64_t next_index = 0; // the next window a helper maps
    uint64_t next_from = 0;  // its place in the file
    uint64_t in_use = 0;     // the pass's window; those before it are free
    bool stopping = false;
    std::vector<pthread_t> helpers;
};

namespace
{

// A signal handler is given no context: the image mapped, for page_lost
// alone, and the handler it took the signal from. The record source itself
// reads its own context.
mapped_image *mapped_for_signal;
struct sigaction earlier_bus;
volatile sig_atomic_t pages_lost;

bool within(uintptr_t address, const unsigned char *map, size_t size)
{
    const auto from = reinterpret_cast<uintptr_t>(map);
    return map != nullptr && address >= from && address < from + size;
}

// The mapping that holds address: the pass's window or one mapped ahead.
unsigned char *mapping_of(const mapped_image &m, uintptr_t address, size_t *size)
{
    if (m.ahead == nullptr) {
        *size = m.map_size;
        return within(address, m.map, m.map_size) ? m.map : nullptr;
    }
    // The pass's window is one of the slots; its own fields change as the
    // pass takes the next.
    for (const window_slot &slot : m.ahead->slots) {
        unsigned char *map = slot.map.load();
        const size_t map_size = slot.size.load();
        if (within(address, map, map_size)) {
            *size = map_size;
            return map;
        }
    }
    return nullptr;
}

// A file shortened while it is mapped, or a page the disk cannot give,
// faults where the page was, on whichever thread touched it. The page is
// mapped again as zeros, so the pass goes on and is given up at its end.
void page_lost(int signal_number, siginfo_t *info, void *)
{
    const mapped_image *m = mapped_for_signal;
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    size_t size = 0;
    unsigned char *map = m != nullptr ? mapping_of(*m, address, &size) : nullptr;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (map == nullptr || mmap(map + (address - reinterpret_cast<uintptr_t>(map)) / page * page, page,
                               PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        // Not ours, or not to be mended: what would have happened without us.
        sigaction(signal_number, &earlier_bus, nullptr);
        return;
    }
    pages_lost = 1;
}

uint64_t page_size()
{
    return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The window that starts at the page of offset: its place and size.
uint64_t window_from(uint64_t offset)
{
    return offset / page_size() * page_size();
}

size_t window_size(const mapped_image &m, uint64_t from)
{
    return static_cast<size_t>(m.end - from < WINDOW ? m.end - from : WINDOW);
}

// Where the first record that the window does not wholly hold starts: the
// pass maps its next window there.
uint64_t after_window(const mapped_image &m, uint64_t from, size_t size)
{
    const uint64_t record = m.geo.record();
    return m.start + (from + size - m.start) / record * record;
}

bool record_at(const mapped_image &m, uint64_t offset)
{
    return offset <= m.end && m.end - offset >= m.geo.record();
}

unsigned char *map_file(const mapped_image &m, uint64_t from, size_t size)
{
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, m.fd, static_cast<off_t>(from));
    return map == MAP_FAILED ? nullptr : static_cast<unsigned char *>(map);
}

// Each page read once, so that the pass finds it in its page tables.
void take_in_pages(const unsigned char *map, size_t size)
{
    const size_t page = static_cast<size_t>(page_size());
    unsigned char seen = 0;
    for (size_t at = 0; at < size; at += page)
        seen ^= *static_cast<const volatile unsigned char *>(map + at);
    (void)seen;
}

void *map_ahead(void *arg)
{
    read_ahead &a = *static_cast<read_ahead *>(arg);
    const mapped_image &m = *a.m;
    std::unique_lock<std::mutex> held(a.lock);
    for (;;) {
        a.helpers_idle++;
        a.window_left.wait(held, [&a, &m] {
            return a.stopping || (record_at(m, a.next_from) && a.next_index < a.in_use + WINDOWS_AHEAD);
        });
        a.helpers_idle--;
        if (a.stopping)
            break;
        window_slot &slot = a.slots[a.next_index % WINDOWS_AHEAD];
        const uint64_t from = window_from(a.next_from);
        const size_t size = window_size(m, from);
        // The window the slot held is one the pass has left.
        unsigned char *left = slot.map.exchange(nullptr);
        const size_t left_size = slot.size.exchange(0);
        slot.index = a.next_index++;
        slot.from = from;
        slot.ready = false;
        a.next_from = after_window(m, from, size);
        held.unlock();
        if (left != nullptr)
            munmap(left, left_size);
        unsigned char *map = map_file(m, from, size);
        const int error = map == nullptr ? errno : 0;
        if (map != nullptr) {
            // Known to the handler of a lost page before a page is touched.
            slot.size = size;
            slot.map = map;
            take_in_pages(map, size);
        }
        held.lock();
        slot.error = error;
        slot.ready = true;
        if (a.pass_waits)
            a.window_mapped.notify_one();
    }
    // The pass is over: the windows still mapped are unmapped on the helpers,
    // side by side, rather than one after another by the pass.
    for (window_slot &slot : a.slots) {
        unsigned char *map = slot.map.exchange(nullptr);
        const size_t size = slot.size.exchange(0);
        if (map != nullptr) {
            held.unlock();
            munmap(map, size);
            held.lock();
        }
    }
    return nullptr;
}

void unmap(mapped_image &m)
{
    if (m.map != nullptr && m.ahead == nullptr)
        munmap(m.map, m.map_size);
    m.map = nullptr;
    m.map_size = 0;
}

// The window that starts at the page of offset; false where it cannot be
// mapped, which ends the image as a failed read would.
bool map_window(mapped_image &m, uint64_t offset)
{
    unmap(m);
    const uint64_t from = window_from(offset);
    const size_t size = window_size(m, from);
    unsigned char *map = map_file(m, from, size);
    if (map == nullptr)
        return false;
    m.map = map;
    m.map_from = from;
    m.map_size = size;
    return true;
}

// The helpers stopped, which unmap on their way out every window still
// mapped, the pass's own among them; the pass maps its windows itself from
// here.
void end_read_ahead(mapped_image &m)
{
    read_ahead *a = m.ahead;
    if (a == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> held(a->lock);
        a->stopping = true;
    }
    a->window_left.notify_all();
    for (pthread_t t : a->helpers)
        pthread_join(t, nullptr);
    m.map = nullptr;
    m.map_size = 0;
    m.ahead = nullptr;
    delete a;
}

// The next window of the sequence, once a helper has mapped it; false where
// it could not be mapped (errno set). A window not where the sequence has it
// (the pass went back past its window) is mapped by the pass itself.
bool take_window(mapped_image &m, uint64_t offset)
{
    read_ahead &a = *m.ahead;
    std::unique_lock<std::mutex> held(a.lock);
    const uint64_t index = a.in_use + 1;
    window_slot &slot = a.slots[index % WINDOWS_AHEAD];
    // No helper maps a window where the sequence has no record left.
    a.pass_waits = true;
    a.window_mapped.wait(held, [&a, &m, &slot, index] {
        return (slot.index == index && slot.ready) || (a.next_index <= index && !record_at(m, a.next_from));
    });
    a.pass_waits = false;
    if (slot.index != index || !slot.ready || slot.from != window_from(offset)) {
        held.unlock();
        end_read_ahead(m);
        return map_window(m, offset);
    }
    a.in_use = index;
    m.map = slot.map;
    m.map_from = slot.from;
    m.map_size = slot.size;
    const int error = slot.error;
    const bool idle = a.helpers_idle > 0;
    held.unlock();
    if (idle)
        a.window_left.notify_one();
    errno = error;
    return error == 0;
}

bool in_window(const mapped_image &m, uint64_t offset, size_t size)
{
    return m.map != nullptr && offset >= m.map_from && offset + size <= m.map_from + m.map_size;
}

int next_mapped_record(void *context, record_reader &reader)
{
    mapped_image &m = *static_cast<mapped_image *>(context);
    const size_t record = m.geo.record();
    if (m.end - m.at < record) {
        if (reader.end == image_end::none)
            reader.end = m.at < m.end ? image_end::cut : image_end::clean;
        return -1;
    }
    if (!in_window(m, m.at, record) && !(m.ahead != nullptr ? take_window(m, m.at) : map_window(m, m.at))) {
        reader.error = errno;
        reader.end = image_end::read_error;
        return -1;
    }
    reader.chunk_data = m.map + (m.at - m.map_from);
    reader.spare_data = reader.chunk_data + m.geo.chunk;
    // The header and tags of a record a few on, asked for now so that they
    // are at hand when the pass comes to it. (In a function of its own the
    // compiler takes the asking for a call without effect and drops it.)
    if (const uint64_t ahead = m.at + RECORDS_AHEAD * record; in_window(m, ahead, record)) {
        const unsigned char *bytes = m.map + (ahead - m.map_from);
        for (size_t at = 0; at < OBJECT_HEADER_SIZE; at += CACHE_LINE)
            __builtin_prefetch(bytes + at);
        __builtin_prefetch(bytes + m.geo.chunk);
    }
    m.at += record;
    reader.records_read++;
    if (reader.bytes_read < m.at - m.start)
        reader.bytes_read = m.at - m.start;
    return 0;
}

bool mapped_refills(void *context, const record_reader &)
{
    const mapped_image &m = *static_cast<const mapped_image *>(context);
    return !in_window(m, m.at, m.geo.record());
}

void mapped_again_after(void *context, record_reader &reader, const unsigned char *within)
{
    mapped_image &m = *static_cast<mapped_image *>(context);
    const size_t record = m.geo.record();
    const uint64_t offset = m.map_from + static_cast<uint64_t>(within - m.map);
    const uint64_t next = m.start + (offset - m.start) / record * record + record;
    reader.records_read -= (m.at - next) / record;
    m.at = next;
}

const record_source_ops MAPPED_RECORDS = {next_mapped_record, mapped_refills, mapped_again_after, nullptr};

// Helpers that map the windows after the first; none where the image is
// one window, or where no thread can be had.
void start_read_ahead(mapped_image &m, unsigned helpers)
{
    const uint64_t next = after_window(m, m.map_from, m.map_size);
    if (helpers == 0 || !record_at(m, next))
        return;
    auto *a = new (std::nothrow) read_ahead;
    if (a == nullptr)
        return;
    a->m = &m;
    a->slots[0].map = m.map;
    a->slots[0].size = m.map_size;
    a->slots[0].from = m.map_from;
    a->slots[0].index = 0;
    a->slots[0].ready = true;
    a->next_index = 1;
    a->next_from = next;
    m.ahead = a;
    pthread_attr_t attr;
    const bool attr_made = pthread_attr_init(&attr) == 0;
    if (attr_made)
        (void)pthread_attr_setstacksize(&attr, HELPER_STACK);
    for (unsigned i = 0; i < helpers && i < MOST_HELPERS; i++) {
        pthread_t t{};
        if (pthread_create(&t, attr_made ? &attr : nullptr, map_ahead, a) != 0)
            break;
        a->helpers.push_back(t);
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
    if (a->helpers.empty()) {
        // The pass maps its own windows, this one among them.
        m.ahead = nullptr;
        delete a;
    }
}

} // namespace

bool start_mapped(record_reader &reader, mapped_image &m, int fd, off_t start, geometry g, unsigned helpers)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || start < 0 || st.st_size <= start)
        return false;
    m.fd = fd;
    m.start = m.at = static_cast<uint64_t>(start);
    m.end = static_cast<uint64_t>(st.st_size);
    m.geo = g;
    if (!map_window(m, m.at))
        return false;
    struct sigaction bus {
    };
    bus.sa_sigaction = page_lost;
    bus.sa_flags = SA_SIGINFO;
    sigemptyset(&bus.sa_mask);
    if (sigaction(SIGBUS, &bus, &earlier_bus) != 0) {
        unmap(m);
        return false;
    }
    pages_lost = 0;
    mapped_for_signal = &m;
    start_read_ahead(m, helpers);
    reader.records_read = 0;
    reader.end = image_end::none;
    start_source(reader, g, {&MAPPED_RECORDS, &m});
    return true;
}

bool end_mapped(record_reader &reader, mapped_image &m)
{
    end_read_ahead(m);
    sigaction(SIGBUS, &earlier_bus, nullptr);
    unmap(m);
    mapped_for_signal = nullptr;
    start_blocks(reader, m.geo);
    return pages_lost == 0;
}
