// Making one object of the extracted tree at a name in a directory held by
// a descriptor: a directory, a regular file, a symbolic link, a hard link
// or a special file, with what already stands at the name dealt with as the
// run's rule says, and a file's content written in gathered writes with
// holes. Every function works on the values it is given alone, so the
// sequential run and the threads make objects the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

struct path_entry;

// What stands at the name and was not made by this run.
enum class standing_rule : uint8_t {
    // Written through, as the fixed programs do: a regular file is truncated
    // and rewritten, keeping its bits; anything else refuses (EEXIST).
    write_through,
    // A non-directory is removed and the object made anew, so that another
    // name of it keeps its content.
    replace,
    // A non-directory is left as it is (KEPT_EXISTING).
    keep,
};

// What the run's own record says it made at the name.
enum class made_here : uint8_t {
    nothing, // the standing rule applies
    // An object of this run's: a regular file is rewritten in place while it
    // is still the very file made (inode), anything else refuses (EEXIST).
    object,
    // A FIFO or device node, which is never opened, or a file with other
    // names, which keep their content: where a file is made, it is removed
    // and the file made anew.
    anew,
};

// The descriptor a making hands back of a directory, symbolic link or
// special file it made.
enum class hand_back : uint8_t {
    none,
    path, // opened as a path
    // A directory opened for reading, for what only a full descriptor takes
    // (attributes, its mode); anything else as a path.
    readable,
};

// The destination rule for one name.
struct make_rule {
    standing_rule standing = standing_rule::write_through;
    made_here ours = made_here::nothing;
    uint64_t inode = 0; // with ours object: the file's inode as made
    // Whether a directory, symbolic link or special file made is opened at
    // once, for its owner, mode, times and attributes to be given through
    // that descriptor, never by its name (see made_at.fd).
    hand_back descriptor = hand_back::none;
};

// What a making did besides its result.
struct made_at {
    // A regular file: its descriptor, open for writing. Anything else, with
    // the rule's descriptor: its descriptor as a path as open_as_made gives
    // it, NOT_AS_MADE, or -1 with descriptor_error. The caller's to close.
    int fd = -1;
    int descriptor_error = 0;
    mode_t mode = 0; // with the rule's descriptor: the object's mode when opened
    // A regular file's permission bits at the open, set-id bits included,
    // where the content must not clear them (see keep_set_id_bits).
    mode_t opened_bits = 0;
    bool created = false; // the name is new (a directory: not one that stood there)
    int replaced = 0;     // names that stood in the way and were removed
};

// Each making below returns 0, -1 with errno, or KEPT_EXISTING where the rule
// keeps what stands at the name.
constexpr int KEPT_EXISTING = -2;

// What the rule does with a name found taken: ROOM_MADE where what stood
// there is gone, ROOM_STANDS where it stays and the making is refused (a
// directory, which is never removed, or a name written through), or
// KEPT_EXISTING, or -1 with errno where the removal failed.
constexpr int ROOM_MADE = 1;
constexpr int ROOM_STANDS = 0;
int make_room_at(int dir, const char *name, const make_rule &rule, made_at &made);

// A directory at name; one that stands there already is kept and counts as
// made (made.created false).
int directory_at_name(int dir, const char *name, const make_rule &rule, made_at &made);

// A symbolic link to target at name.
int symlink_at_name(int dir, const char *name, const char *target, const make_rule &rule, made_at &made);

// A FIFO or device node (mode holds its file type) at name, as mknodat makes it.
int special_at_name(int dir, const char *name, mode_t mode, dev_t device, const make_rule &rule,
                    made_at &made);

// A second name, at name in dir, of what existing names in existing_dir.
int hard_link_at_name(int existing_dir, const char *existing, int dir, const char *name,
                      const make_rule &rule, made_at &made);

// Whether something stands at name, its own figures read (a link not followed).
bool stands_at(int dir, const char *name);

// What open_as_made returns where the name holds something other than the
// object made: another process put it there.
constexpr int NOT_AS_MADE = -2;

// The object at name in dir, opened as a path without following it (a
// directory's too), and st its figures: a descriptor, which the caller
// closes, where it is of file type type (S_IFLNK, S_IFIFO, ...), a device
// node of number device, and, but for a directory, a name of nothing else;
// NOT_AS_MADE where it is not; -1 with errno where it cannot be opened.
int open_as_made(int dir, const char *name, mode_t type, dev_t device, struct stat &st);
// The same check of a descriptor fd opened so by other means: fd, or
// NOT_AS_MADE or -1 with fd closed.
int check_as_made(int fd, mode_t type, dev_t device, struct stat &st);
// How open_as_made opens an object of file type type.
int as_made_flags(mode_t type);

// How a making gets by when the process runs out of descriptors; the
// default fails with EMFILE.
struct descriptor_retry {
    // Gives up descriptors the caller holds, all but keep (-1: all but
    // none): true where the call is to be tried again.
    bool (*shed)(void *context, int keep) = nullptr;
    // With every descriptor given up, the file opened from the destination
    // in one call with flags and mode; -1 where that cannot be had.
    int (*open_from_start)(void *context, int flags, mode_t mode) = nullptr;
    void *context = nullptr;
};

// A regular file at name, opened for writing, never waiting (a FIFO planted
// at the name would block forever), made.fd set on success. What stands at
// the name is rewritten, made anew, kept or refused as the rule says; only a
// regular file is ever written through.
int file_at_name(int dir, const char *name, mode_t mode, const make_rule &rule, const descriptor_retry &retry,
                 made_at &made);

// The regular file that stands at name opened to be truncated and rewritten,
// its bits after the open in opened_bits: a descriptor, or -1 with errno
// (ENXIO where the name holds anything but a regular file, as an open for
// writing of a FIFO without a reader says).
int reopen_existing_at(int dir, const char *name, mode_t mode, mode_t &opened_bits);

// Opens chain[from, to), each a directory in the one before it, one at a time
// from fd, never through a symbolic link; fd is closed on the way unless it
// is keep. The last descriptor, or -1 with errno (ELOOP where a symbolic link
// stands on the way), *reached set to how many components opened and
// *deepest to the last directory opened, the caller's to close (-1: keep or
// none).
int open_directory_chain(int fd, int keep, const path_entry *const *chain, size_t from, size_t to,
                         size_t *reached, int *deepest);

// ---- content ------------------------------------------------------------------------

constexpr int GATHER_MAX = 1024; // IOV_MAX on Linux

// One file's content on its way out: its pieces gathered and written in
// one call, zeros left as holes where the file is sparse, the rest of a
// write that took less than asked (a nearly full disk, a signal) written at
// once.
struct gathered_writes {
    int fd = -1;
    bool sparse = false;     // pieces of zeros become holes
    iovec *pieces = nullptr; // room for GATHER_MAX, the caller's
    int count = 0;
    int error = 0;          // errno of the write that failed, once one has
    int64_t written = 0;    // bytes of the file that reached it, holes included
    int64_t hole = 0;       // zeros not yet skipped over
    bool last_zero = false; // the last piece taken went to the hole
    // Written at this offset on, whatever the descriptor's offset, so that
    // several threads can write one file's ranges (-1: at the descriptor's
    // offset, holes skipped by seeking).
    int64_t start = -1;
    int64_t stored = 0; // how far the bytes that reached the file go
    // After each gathered write: failed nullptr where every piece went out,
    // else the first byte left of the piece the write failed in.
    void (*after_write)(void *context, const unsigned char *failed) = nullptr;
    void *context = nullptr;
};

// Writes what is gathered; false once a write has failed.
bool write_gathered(gathered_writes &g);

// Takes count bytes at p to be written as they are, after the hole before
// them; the bytes stay where they are until written.
bool gather_bytes(gathered_writes &g, const unsigned char *p, size_t count);

// The same, but bytes that are all zeros become a hole where the file is sparse.
bool gather(gathered_writes &g, const unsigned char *p, size_t count);

// Writes the rest; zeros at the end set the file's size instead.
bool finish_gathered(gathered_writes &g);

// The system clears set-user-ID and set-group-ID on the first write by a user
// without privilege; the file out keeps the bits it had when it was opened.
void keep_set_id_bits(int out, mode_t opened_bits);
