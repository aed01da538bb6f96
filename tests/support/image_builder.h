// Writes images of either geometry from a short description, laid out as the
// file system's own image maker lays them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testimg
{

constexpr uint32_t TYPE_FILE = 1, TYPE_SYMLINK = 2, TYPE_DIRECTORY = 3, TYPE_HARDLINK = 4, TYPE_SPECIAL = 5;

constexpr uint32_t ROOT = 1;
constexpr uint32_t UNUSED = 0xFFFFFFFF; // header fields a type does not use

struct geometry {
    size_t chunk;
    size_t spare;
    size_t record() const { return chunk + spare; }
};

struct header {
    uint32_t type = TYPE_DIRECTORY;
    uint32_t parent_id = ROOT;
    std::string name;
    uint32_t mode = UNUSED;
    uint32_t file_size = UNUSED;
    uint32_t equiv_id = UNUSED;
    uint32_t file_size_high = UNUSED; // the size's high word, at 496
    std::string alias;
    uint32_t uid = UNUSED, gid = UNUSED;
    uint32_t atime = UNUSED, mtime = UNUSED, ctime = UNUSED;
    uint32_t rdev = UNUSED;
    // 64-bit times at 464 (ctime), 472 (atime) and 480 (mtime); all ones:
    // unset.
    uint64_t ctime_wide = UINT64_MAX, atime_wide = UINT64_MAX, mtime_wide = UINT64_MAX;
    // Extended attributes after the header: name and value of each.
    std::vector<std::pair<std::string, std::string>> xattrs;
    // Fill the whole field with the text, leaving no NUL inside it.
    bool name_unterminated = false;
    bool alias_unterminated = false;
};

struct image {
    geometry geo;
    std::string bytes;
    uint32_t sequence = 0x1000;
    bool big_endian = false; // every word in the wrong byte order
    int out_fd = -1;         // when set, bytes are written out as they grow
    size_t flushed = 0;      // bytes already written to out_fd
};

inline image make_image(geometry geo)
{
    image img;
    img.geo = geo;
    return img;
}

// Writes what is still held to out_fd; false on a failed write.
bool flush(image &img);

// One record: the data area, then the tags and the rest of the spare area.
void add_record(image &img, std::string_view data_area, uint32_t object_id, uint32_t chunk_id,
                uint32_t byte_count);
void add_header(image &img, uint32_t object_id, const header &h);
// A data chunk; byte_count defaults to the content's length.
void add_data(image &img, uint32_t object_id, uint32_t chunk_id, std::string_view content);
void add_data(image &img, uint32_t object_id, uint32_t chunk_id, std::string_view content,
              uint32_t byte_count);
void add_erased(image &img, size_t records = 1);
void add_raw(image &img, std::string_view bytes);
// Pads with erased records to a whole erase block, as the image maker does.
void pad_to_block(image &img, size_t records_per_block = 64);

// Shorthands for whole objects: a header and, for a file, its data chunks.
void add_dir(image &img, uint32_t id, uint32_t parent, std::string_view name);
void add_file(image &img, uint32_t id, uint32_t parent, std::string_view name, uint32_t mode,
              std::string_view content);
// A file header alone, for content added chunk by chunk.
void add_file_header(image &img, uint32_t id, uint32_t parent, std::string_view name, uint32_t mode,
                     uint32_t size);
void add_symlink(image &img, uint32_t id, uint32_t parent, std::string_view name, std::string_view target);
void add_hardlink(image &img, uint32_t id, uint32_t parent, std::string_view name, uint32_t equiv);

// A tree description: entries in image order, parents before their contents.
// Paths are relative ("etc/hosts"); a hard link names the path it links to.
struct entry {
    uint32_t type;
    std::string path;
    uint32_t mode = 0644;
    std::string content;
    std::string target; // symbolic link's text, or hard link's existing path
};

// Writes the tree with ids from 257 upward, then pads to an erase block.
void add_tree(image &img, const std::vector<entry> &tree);

// A file ./plain, then objects below a directory named l (id 258, l/sub
// id 259): a directory, a file, a symbolic link, a hard link to ./plain; a
// directory made at the root after them, which makes the walk try those
// paths again; and objects below l/sub. Where a symbolic link l -> d stands
// in the destination, none of them may appear below d.
void add_objects_below_l(image &img);

// A seeded random tree: nested directories, files of random sizes and modes,
// symbolic links and hard links.
std::vector<entry> random_tree(uint32_t seed, size_t objects, size_t max_file_size);

bool write_file(const std::string &path, std::string_view bytes);

} // namespace testimg
