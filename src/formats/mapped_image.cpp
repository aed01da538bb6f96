#include "formats/mapped_image.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t WINDOW = size_t{8} << 20;

// A signal handler is given no context: the image mapped, for page_lost
// alone, and the handler it took the signal from. The record source itself
// reads its own context.
mapped_image *mapped_for_signal;
struct sigaction earlier_bus;
volatile sig_atomic_t pages_lost;

// A file shortened while it is mapped, or a page the disk cannot give,
// faults where the page was. The page is mapped again as zeros, so the pass
// goes on and is given up at its end.
void page_lost(int signal_number, siginfo_t *info, void *)
{
    const mapped_image *m = mapped_for_signal;
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    const auto map = reinterpret_cast<uintptr_t>(m != nullptr ? m->map : nullptr);
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (m == nullptr || address < map || address >= map + m->map_size ||
        mmap(m->map + (address - map) / page * page, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
             -1, 0) == MAP_FAILED) {
        // Not ours, or not to be mended: what would have happened without us.
        sigaction(signal_number, &earlier_bus, nullptr);
        return;
    }
    pages_lost = 1;
}

void unmap(mapped_image &m)
{
    if (m.map != nullptr)
        munmap(m.map, m.map_size);
    m.map = nullptr;
    m.map_size = 0;
}

// The window that starts at the page of offset; false where it cannot be
// mapped, which ends the image as a failed read would.
bool map_window(mapped_image &m, uint64_t offset)
{
    unmap(m);
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t from = offset / page * page;
    const uint64_t size = m.end - from < WINDOW ? m.end - from : WINDOW;
    void *map =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, m.fd, static_cast<off_t>(from));
    if (map == MAP_FAILED)
        return false;
    m.map = static_cast<unsigned char *>(map);
    m.map_from = from;
    m.map_size = static_cast<size_t>(size);
    return true;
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
    if (!in_window(m, m.at, record) && !map_window(m, m.at)) {
        reader.error = errno;
        reader.end = image_end::read_error;
        return -1;
    }
    reader.chunk_data = m.map + (m.at - m.map_from);
    reader.spare_data = reader.chunk_data + m.geo.chunk;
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

} // namespace

bool start_mapped(record_reader &reader, mapped_image &m, int fd, off_t start, geometry g)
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
    reader.records_read = 0;
    reader.end = image_end::none;
    start_source(reader, g, {&MAPPED_RECORDS, &m});
    return true;
}

bool end_mapped(record_reader &reader, mapped_image &m)
{
    sigaction(SIGBUS, &earlier_bus, nullptr);
    unmap(m);
    mapped_for_signal = nullptr;
    start_blocks(reader, m.geo);
    return pages_lost == 0;
}
