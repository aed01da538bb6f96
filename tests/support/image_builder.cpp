/*
 * Builds file system images for tests as a run of fixed-size records. The calls for single objects
 * fill in a header struct and hand it to add_header, which lays it out as bytes; headers and data
 * chunks alike then reach add_record, which adds the tags and appends to the image's buffer. With
 * out_fd set, that buffer is written out and emptied once it holds 1 MiB, so the caller must flush
 * once more at the end; without it the whole image stays in bytes. Records keep the order of the
 * calls, and ids are taken as given, with no check for duplicates.
 */
#include "image_builder.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <unistd.h>

namespace testimg
{

// Writes v at p in the image's byte order, whatever the host's. 0x00001000 becomes 00 10 00 00, or
// 00 00 10 00 with big_endian set. The four bytes at p must exist already.
static void put_u32(image &img, char *p, uint32_t v)
{
    // Little-endian shifts run 0, 8, 16, 24 and big-endian ones 24, 16, 8, 0.
    for (int i = 0; i < 4; i++) {
        int shift = img.big_endian ? 24 - 8 * i : 8 * i;
        p[i] = static_cast<char>((v >> shift) & 0xFF);
    }
}

void add_record(image &img, std::string_view data_area, uint32_t object_id, uint32_t chunk_id,
                uint32_t byte_count)
{
    // Starting from 0xFF leaves the bytes that nothing below sets looking erased, such as the rest
    // of a short last chunk. Data longer than a chunk is cut to fit, so it cannot run into the
    // tags.
    std::string rec(img.geo.record(), '\xFF');
    memcpy(rec.data(), data_area.data(), std::min(data_area.size(), img.geo.chunk));
    char *tags = rec.data() + img.geo.chunk;
    // The tags take the first 16 bytes of the spare area, unchecked, so a geometry needs a spare
    // area of at least 16 bytes.
    put_u32(img, tags, img.sequence);
    put_u32(img, tags + 4, object_id);
    put_u32(img, tags + 8, chunk_id);
    put_u32(img, tags + 12, byte_count);
    // Error-correcting bytes follow the tags; nothing reads them.
    for (size_t i = 16; i < 16 + 12 && i < img.geo.spare; i++)
        tags[i] = static_cast<char>(0x5A ^ i);
    img.bytes += rec;
    if (img.out_fd >= 0 && img.bytes.size() >= (1U << 20))
        flush(img);
}

static bool write_all(int fd, std::string_view bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        // A write may take only part of the bytes, so the loop goes on from where it stopped. A
        // result of 0 counts as a failure, since repeating it might never end.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An image without a descriptor has nothing to write and counts as a success, with its bytes kept.
bool flush(image &img)
{
    if (img.out_fd < 0)
        return true;
    if (!write_all(img.out_fd, img.bytes))
        return false;
    // The size must be added before clear sets it to 0: pad_to_block needs flushed to know how
    // many records the image holds in all.
    img.flushed += img.bytes.size();
    img.bytes.clear();
    return true;
}

// Lays out the fixed fields in 512 bytes at the offsets below, with 0xFF wherever no field is
// written. Attributes follow from byte 512, and what goes past the chunk's size is cut off by
// add_record.
void add_header(image &img, uint32_t object_id, const header &h)
{
    std::string area(512, '\xFF');
    put_u32(img, area.data(), h.type);
    put_u32(img, area.data() + 4, h.parent_id);
    area[8] = area[9] = '\xFF';
    std::string name(256, '\0');
    if (h.name_unterminated)
        name.assign(256, 'n');
    // The name goes over the filler from its start, so a short name is followed by NULs, or by n's
    // when name_unterminated is set. A name of 256 bytes or more fills the field and leaves no NUL
    // either.
    memcpy(name.data(), h.name.data(), std::min<size_t>(h.name.size(), 256));
    memcpy(area.data() + 10, name.data(), 256);
    put_u32(img, area.data() + 268, h.mode);
    put_u32(img, area.data() + 292, h.file_size);
    put_u32(img, area.data() + 296, h.equiv_id);
    put_u32(img, area.data() + 496, h.file_size_high);
    put_u32(img, area.data() + 272, h.uid);
    put_u32(img, area.data() + 276, h.gid);
    put_u32(img, area.data() + 280, h.atime);
    put_u32(img, area.data() + 284, h.mtime);
    put_u32(img, area.data() + 288, h.ctime);
    put_u32(img, area.data() + 460, h.rdev);
    const uint64_t wide[] = {h.ctime_wide, h.atime_wide, h.mtime_wide};
    for (size_t i = 0; i < 3; i++) {
        // The low word always comes first, even in a big-endian image, where only the bytes inside
        // each word are turned round.
        put_u32(img, area.data() + 464 + 8 * i, static_cast<uint32_t>(wide[i]));
        put_u32(img, area.data() + 468 + 8 * i, static_cast<uint32_t>(wide[i] >> 32));
    }
    for (const auto &[attribute, value] : h.xattrs) {
        // Four bytes are held free for the length, which is known only once the record is complete
        // and counts itself: name user.a with value 1 gives 4 + 6 + 1 + 1 = 12.
        std::string record(4, '\0');
        record += attribute;
        record.push_back('\0');
        record += value;
        put_u32(img, record.data(), static_cast<uint32_t>(record.size()));
        area += record;
    }
    // A length of zero ends the list.
    if (!h.xattrs.empty())
        area.append(4, '\0');
    // The alias field ends at byte 459, just before rdev at 460. Other types leave it at 0xFF
    // unless an alias is asked for.
    if (h.type == TYPE_SYMLINK || !h.alias.empty() || h.alias_unterminated) {
        std::string alias(160, '\0');
        if (h.alias_unterminated)
            alias.assign(160, 'a');
        memcpy(alias.data(), h.alias.data(), std::min<size_t>(h.alias.size(), 160));
        memcpy(area.data() + 300, alias.data(), 160);
    }
    // Chunk id 0 marks the record as a header; add_file numbers data chunks from 1.
    add_record(img, area, object_id, 0, 0xFFFF);
}

// The count is free to differ from the content's length, which lets a test write a tag that
// contradicts its data.
void add_data(image &img, uint32_t object_id, uint32_t chunk_id, std::string_view content,
              uint32_t byte_count)
{
    add_record(img, content, object_id, chunk_id, byte_count);
}

void add_data(image &img, uint32_t object_id, uint32_t chunk_id, std::string_view content)
{
    add_data(img, object_id, chunk_id, content, static_cast<uint32_t>(content.size()));
}

void add_erased(image &img, size_t records)
{
    img.bytes.append(records * img.geo.record(), '\xFF');
}

void add_raw(image &img, std::string_view bytes)
{
    img.bytes += bytes;
}

// With 70 records and blocks of 64, 70 % 64 = 6, so 58 erased records bring the total to 128. A
// whole number of blocks gets none added.
void pad_to_block(image &img, size_t records_per_block)
{
    size_t records = (img.flushed + img.bytes.size()) / img.geo.record();
    if (records % records_per_block != 0)
        add_erased(img, records_per_block - records % records_per_block);
}

void add_dir(image &img, uint32_t id, uint32_t parent, std::string_view name)
{
    header h;
    h.type = TYPE_DIRECTORY;
    h.parent_id = parent;
    h.name = name;
    add_header(img, id, h);
}

void add_file_header(image &img, uint32_t id, uint32_t parent, std::string_view name, uint32_t mode,
                     uint32_t size)
{
    header h;
    h.type = TYPE_FILE;
    h.parent_id = parent;
    h.name = name;
    // 0100000 is the regular-file type in a mode, so 0644 is stored as 0100644.
    h.mode = 0100000 | mode;
    h.file_size = size;
    add_header(img, id, h);
}

void add_file(image &img, uint32_t id, uint32_t parent, std::string_view name, uint32_t mode,
              std::string_view content)
{
    add_file_header(img, id, parent, name, mode, static_cast<uint32_t>(content.size()));
    uint32_t chunk_id = 1;
    // With 2048-byte chunks, 3000 bytes become chunk 1 with 2048 and chunk 2 with 952. Empty
    // content writes the header alone.
    for (size_t pos = 0; pos < content.size(); pos += img.geo.chunk)
        add_data(img, id, chunk_id++, content.substr(pos, img.geo.chunk));
}

void add_symlink(image &img, uint32_t id, uint32_t parent, std::string_view name, std::string_view target)
{
    header h;
    h.type = TYPE_SYMLINK;
    h.parent_id = parent;
    h.name = name;
    h.alias = target;
    add_header(img, id, h);
}

void add_hardlink(image &img, uint32_t id, uint32_t parent, std::string_view name, uint32_t equiv)
{
    header h;
    h.type = TYPE_HARDLINK;
    h.parent_id = parent;
    h.name = name;
    h.equiv_id = equiv;
    add_header(img, id, h);
}

void add_tree(image &img, const std::vector<entry> &tree)
{
    // The empty path stands for the root, so an entry without a slash finds its parent like any
    // other.
    std::map<std::string, uint32_t> ids{{"", ROOT}};
    uint32_t next_id = 257;
    for (const entry &e : tree) {
        size_t slash = e.path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
        std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        // at throws when the parent has not been listed yet, which enforces the order of the
        // entries. The same holds below for the target of a hard link.
        uint32_t parent_id = ids.at(parent);
        uint32_t id = next_id++;
        ids[e.path] = id;
        switch (e.type) {
        case TYPE_DIRECTORY:
            add_dir(img, id, parent_id, name);
            break;
        case TYPE_FILE:
            add_file(img, id, parent_id, name, e.mode, e.content);
            break;
        case TYPE_SYMLINK:
            add_symlink(img, id, parent_id, name, e.target);
            break;
        case TYPE_HARDLINK:
            add_hardlink(img, id, parent_id, name, ids.at(e.target));
            break;
        default:
            break;
        }
    }
    pad_to_block(img);
}

std::vector<entry> random_tree(uint32_t seed, size_t objects, size_t max_file_size)
{
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n must be at least 1. Each call advances the generator: adding,
    // dropping or moving one changes the rest of the tree for a given seed.
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const uint32_t modes[] = {0644, 0600, 0755, 0400, 04755, 02755, 01777, 0000, 07777, 0444};
    std::vector<entry> tree;
    std::vector<std::string> files;
    std::vector<std::string> stack{""}; // depth-first: the current directory chain
    for (size_t i = 0; i < objects; i++) {
        // One time in four the walk goes back up a level. The empty root entry is never popped, so
        // back() stays valid.
        if (stack.size() > 1 && pick(4) == 0)
            stack.pop_back();
        const std::string &dir = stack.back();
        // The index makes each name unique, whatever is appended to it.
        std::string name = std::to_string(i);
        name.insert(0, 1, 'n');
        if (pick(3) == 0)
            name.append(" \t\xC3\xA9").append(pick(40), 'x');
        // dir refers into stack, and the push_back calls below may move its elements, so the path
        // has to be built first.
        std::string path = dir.empty() ? name : dir + "/" + name;
        entry e;
        e.path = path;
        size_t kind = pick(10);
        if (kind < 3) {
            e.type = TYPE_DIRECTORY;
            stack.push_back(path);
        } else if (kind < 8) {
            e.type = TYPE_FILE;
            e.mode = modes[pick(std::size(modes))];
            size_t size = pick(3) == 0 ? pick(max_file_size + 1) : pick(600);
            e.content.resize(size);
            for (char &c : e.content)
                c = static_cast<char>(rng());
            files.push_back(path);
        } else if (kind < 9) {
            e.type = TYPE_SYMLINK;
            // The longest text is 159 bytes, which leaves room for a NUL in the 160-byte alias
            // field.
            e.target = pick(2) == 0 ? "../some/where" : std::string(pick(159) + 1, 't');
        } else if (!files.empty()) {
            e.type = TYPE_HARDLINK;
            e.target = files[pick(files.size())];
        } else {
            // A hard link needs an earlier file; until there is one, a directory takes its place.
            e.type = TYPE_DIRECTORY;
            stack.push_back(path);
        }
        tree.push_back(e);
    }
    return tree;
}

bool write_file(const std::string &path, std::string_view bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = write_all(fd, bytes);
    // close comes first so that it runs even after a failed write, and its own result counts
    // because some systems report a write error only then.
    return close(fd) == 0 && written;
}

void add_objects_below_l(image &img)
{
    // Later calls name 257, 258 and 259 as link target and parents, so these ids must stay in step
    // with one another.
    add_file(img, 257, ROOT, "plain", 0644, "x");
    add_dir(img, 258, ROOT, "l");
    add_dir(img, 259, 258, "sub");
    add_file(img, 260, 258, "f", 0644, "new");
    add_symlink(img, 261, 258, "s", "t");
    add_hardlink(img, 262, 258, "h", 257);
    add_dir(img, 263, ROOT, "made");
    add_file(img, 264, 259, "deeper", 0644, "new");
    add_dir(img, 265, 259, "deeper-dir");
}

} // namespace testimg
