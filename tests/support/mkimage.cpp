// nandpeel-mkimage DIR IMAGE 8k|2k: writes an image of the tree under DIR,
// depth first, ids from 257, as the file system's image maker lays it out.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "image_builder.h"
#include "sandbox.h"

using namespace testimg;

// Shared by all levels of the recursion, so that no two objects get the same id.
static uint32_t next_id = 257;
// Maps a device and inode to the id of the first name met for it.
static std::map<std::pair<dev_t, ino_t>, uint32_t> seen; // hard-link groups

// Adds what lies under dirfd, each directory's header before its contents. dirfd stays open for
// the caller to close, and false ends the whole walk.
static bool add_entries(image &img, int dirfd, uint32_t dir_id)
{
    for (const std::string &name : list_names(dirfd)) {
        struct stat st {
        };
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        uint32_t id = next_id++;
        // Directories are left out because their link count commonly exceeds 1 without a second
        // name. The first name of a linked file is written in full, later ones as hard links to
        // its id.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
            auto [it, fresh] = seen.try_emplace({st.st_dev, st.st_ino}, id);
            if (!fresh) {
                add_hardlink(img, id, dir_id, name, it->second);
                continue;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            add_dir(img, id, dir_id, name);
            int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !add_entries(img, sub, id))
                return false;
            close(sub);
        } else if (S_ISLNK(st.st_mode)) {
            char target[160];
            // readlinkat adds no NUL, so n alone gives the length. At most 159 bytes are taken,
            // which leaves a NUL in the 160-byte field.
            ssize_t n = readlinkat(dirfd, name.c_str(), target, sizeof target - 1);
            if (n < 0)
                return false;
            add_symlink(img, id, dir_id, name, std::string(target, static_cast<size_t>(n)));
        } else if (S_ISREG(st.st_mode)) {
            int f = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (f < 0)
                return false;
            add_file_header(img, id, dir_id, name, st.st_mode & 07777, static_cast<uint32_t>(st.st_size));
            std::string chunk(img.geo.chunk, '\0');
            uint32_t chunk_id = 1;
            for (;;) {
                size_t got = 0;
                ssize_t n = 0;
                // A read may return less than asked for. Filling the chunk first keeps a short one
                // from landing in the middle of a file; only the last may be short.
                while (got < chunk.size() && (n = read(f, chunk.data() + got, chunk.size() - got)) > 0)
                    got += static_cast<size_t>(n);
                if (n < 0)
                    return false;
                if (got == 0)
                    break;
                add_data(img, id, chunk_id++, std::string_view(chunk).substr(0, got));
            }
            close(f);
        }
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[3], "8k") != 0 && strcmp(argv[3], "2k") != 0)) {
        fprintf(stderr, "usage: nandpeel-mkimage DIR IMAGE 8k|2k\n");
        return 2;
    }
    image img;
    // The argument was checked above, so anything but 8k is 2k here. Records come to 8640 and 2112
    // bytes.
    img.geo = strcmp(argv[3], "8k") == 0 ? geometry{8192, 448} : geometry{2048, 64};
    // With out_fd set, add_record writes the image out as it grows instead of holding it whole.
    img.out_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (img.out_fd < 0 || dir < 0) {
        perror("nandpeel-mkimage");
        return 1;
    }
    if (!add_entries(img, dir, ROOT)) {
        perror("nandpeel-mkimage: reading the tree");
        return 1;
    }
    // Padding only adds to the buffer, so the flush has to follow it.
    pad_to_block(img);
    if (!flush(img) || close(img.out_fd) != 0) {
        perror("nandpeel-mkimage: writing the image");
        return 1;
    }
    return 0;
}
