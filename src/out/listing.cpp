#include "out/listing.h"

#include <ctime>
#include <sys/stat.h>

#include "core/image.h"
#include "out/quote.h"

static char type_letter(entry_kind kind)
{
    switch (kind) {
    case entry_kind::directory:
        return 'd';
    case entry_kind::symlink:
        return 'l';
    case entry_kind::hardlink:
        return 'h';
    case entry_kind::fifo:
        return 'p';
    case entry_kind::char_device:
        return 'c';
    case entry_kind::block_device:
        return 'b';
    case entry_kind::socket:
        return 's';
    case entry_kind::file:
        break;
    }
    return '-';
}

// The x place of one class: x or -, or when the special bit is set its letter,
// lower case when x is set too.
static char exec_letter(bool exec, bool special, char special_letter)
{
    if (!special)
        return exec ? 'x' : '-';
    return exec ? special_letter : static_cast<char>(special_letter - 'a' + 'A');
}

void mode_letters(entry_kind kind, uint32_t mode, char *letters)
{
    letters[0] = type_letter(kind);
    const uint32_t special_bits[] = {04000, 02000, 01000};
    const char special_letters[] = {'s', 's', 't'};
    for (int who = 0; who < 3; who++) {
        uint32_t bits = mode >> (6 - 3 * who);
        letters[1 + 3 * who] = (bits & 4) != 0 ? 'r' : '-';
        letters[2 + 3 * who] = (bits & 2) != 0 ? 'w' : '-';
        letters[3 + 3 * who] =
            exec_letter((bits & 1) != 0, (mode & special_bits[who]) != 0, special_letters[who]);
    }
}

static std::string id_text(uint32_t id)
{
    return id == UNKNOWN_ID ? "?" : std::to_string(id);
}

static void append_time(std::string &out, const listing_entry &entry)
{
    tm local{};
    const auto seconds = static_cast<time_t>(entry.mtime);
    char text[64];
    if (!entry.mtime_known || localtime_r(&seconds, &local) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) {
        // Split so that no pair of question marks reads as a trigraph.
        out += "????"
               "-"
               "??"
               "-"
               "??"
               " "
               "??"
               ":"
               "??";
        return;
    }
    out += text;
}

void append_long_listing(std::string &out, const listing_entry &entry, listing_widths &widths)
{
    char letters[10];
    mode_letters(entry.kind, entry.mode, letters);
    out.append(letters, sizeof letters);
    if (entry.has_xattrs)
        out += '@';
    out += ' ';
    const std::string owners = id_text(entry.uid) + "/" + id_text(entry.gid);
    const bool device = entry.kind == entry_kind::char_device || entry.kind == entry_kind::block_device;
    const std::string size =
        device ? std::to_string(entry.major) + "," + std::to_string(entry.minor) : std::to_string(entry.size);
    const size_t used = owners.size() + 1 + size.size();
    if (used > widths.owner_size)
        widths.owner_size = used;
    out += owners;
    out.append(widths.owner_size - used + 1, ' ');
    out += size;
    out += ' ';
    append_time(out, entry);
    out += ' ';
    if (entry.path_escaped)
        out += entry.path;
    else
        append_escaped(out, entry.path);
    if (entry.kind == entry_kind::symlink) {
        out += " -> ";
        append_escaped(out, entry.target);
    } else if (entry.kind == entry_kind::hardlink) {
        out += " link to ";
        append_escaped(out, entry.target);
    }
    out += '\n';
}

entry_kind entry_kind_of(uint32_t type, mode_t mode)
{
    switch (type) {
    case OBJ_TYPE_DIRECTORY:
        return entry_kind::directory;
    case OBJ_TYPE_SYMLINK:
        return entry_kind::symlink;
    case OBJ_TYPE_HARDLINK:
        return entry_kind::hardlink;
    case OBJ_TYPE_SPECIAL:
        switch (mode & S_IFMT) {
        case S_IFIFO:
            return entry_kind::fifo;
        case S_IFCHR:
            return entry_kind::char_device;
        case S_IFBLK:
            return entry_kind::block_device;
        case S_IFSOCK:
            return entry_kind::socket;
        default:
            return entry_kind::file;
        }
    default:
        return entry_kind::file;
    }
}
