// Writes the seed corpus of one geometry: every kind of object, links through
// links, repeated and huge ids, erased records and cuts.
#include <cstdio>
#include <string>

#include "image_builder.h"

using namespace testimg;

// Counts the files written in full, across all calls of seed; main's exit status rests on it.
static int written;

// A write that fails is passed over without a message here; it shows only as a lower count at the
// end.
static void seed(const std::string &dir, const char *name, const image &img)
{
    if (write_file(dir + "/" + name, img.bytes))
        written++;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: make_seeds DIR CHUNK SPARE\n");
        return 2;
    }
    const std::string dir = argv[1];
    const geometry geo{std::stoul(argv[2]), std::stoul(argv[3])};
    const size_t c = geo.chunk;

    // A content of c + 10 bytes does not fit one chunk, so the file ends in a second chunk holding
    // 10 bytes.
    image all = make_image(geo);
    add_dir(all, 257, ROOT, "a");
    add_file(all, 258, 257, "f", 0644, std::string(c + 10, 'x'));
    add_symlink(all, 259, 257, "s", "f");
    add_hardlink(all, 260, ROOT, "h", 258);
    add_hardlink(all, 261, ROOT, "hs", 259);
    add_file(all, 262, ROOT, "e", 04755, "");
    seed(dir, "every-kind", all);

    // Ids 258 and 259 have a symbolic link as their parent, and 261 is a link placed beneath a
    // link to "/". Hard link 262 then names a file that itself lies behind a link.
    image through = make_image(geo);
    add_symlink(through, 257, ROOT, "l", "..");
    add_dir(through, 258, 257, "d");
    add_file(through, 259, 257, "f", 0644, "escape");
    add_symlink(through, 260, ROOT, "m", "/");
    add_symlink(through, 261, 260, "n", "l");
    add_hardlink(through, 262, ROOT, "h", 259);
    add_dir(through, 263, ROOT, "p"); // a planted link's name
    add_file(through, 264, 263, "victim", 0644, "overwritten");
    add_file(through, 265, ROOT, "v", 0644, "overwritten");
    add_hardlink(through, 266, ROOT, "v2", 264);
    add_dir(through, 267, ROOT, "up");
    add_dir(through, 268, 267, "outside");
    seed(dir, "links-through-links", through);

    // Id 257 comes twice under different names, with a child "c" added after each, so a reader
    // must settle which path the id stands for at that moment. The root's own id gets a header
    // too, and 261 is a hard link to itself.
    image repeat = make_image(geo);
    add_dir(repeat, 257, ROOT, "old");
    add_dir(repeat, 258, 257, "c");
    add_dir(repeat, 257, ROOT, "new");
    add_dir(repeat, 259, 257, "c");
    add_dir(repeat, ROOT, ROOT, "root");
    add_dir(repeat, 260, ROOT, "r");
    add_hardlink(repeat, 261, ROOT, "self", 261);
    seed(dir, "repeated-ids", repeat);

    // The largest 32-bit id is the parent of 10000, which is the parent of id 0, so the chain runs
    // from one end of the id range to the other.
    image huge = make_image(geo);
    add_dir(huge, 0xFFFFFFFF, ROOT, "max");
    add_dir(huge, 10000, 0xFFFFFFFF, "ten-thousand");
    add_file(huge, 0, 10000, "zero", 0600, "z");
    add_hardlink(huge, 9999, ROOT, "h", 0);
    seed(dir, "huge-ids", huge);

    image cut = all;
    cut.bytes.resize(cut.bytes.size() - geo.record() / 2);
    seed(dir, "cut-record", cut);
    image cut_data = make_image(geo);
    // The header promises three chunks and one follows: with a chunk of 2048, 6144 bytes are
    // announced and 2048 are there.
    add_file_header(cut_data, 257, ROOT, "f", 0644, static_cast<uint32_t>(3 * c));
    add_data(cut_data, 257, 1, std::string(c, 'd'));
    seed(dir, "cut-in-data", cut_data);

    image erased = make_image(geo);
    add_erased(erased, 1);
    add_dir(erased, 257, ROOT, "d");
    add_erased(erased, 2);
    add_file_header(erased, 258, 257, "f", 0644, 100);
    add_erased(erased, 1);
    seed(dir, "erased", erased);

    image odd = make_image(geo);
    header h;
    h.name = "n";
    h.name_unterminated = true;
    add_header(odd, 257, h);
    header s;
    s.type = TYPE_SYMLINK;
    s.name = "s";
    s.alias_unterminated = true;
    add_header(odd, 258, s);
    header t;
    t.type = 7;
    t.name = "t";
    add_header(odd, 259, t);
    // Read as a signed 32-bit number this size is -2147483648, yet a data record follows it.
    add_file_header(odd, 260, ROOT, "neg", 0644, 0x80000000U);
    add_data(odd, 260, 1, "abc");
    seed(dir, "odd-headers", odd);

    // Deeper than the walk keeps open: links, files and climbs at the bottom.
    image deep = make_image(geo);
    // Ids 300 to 319 become d0 to d19, each inside the one before, and parent ends as 319.
    uint32_t parent = ROOT;
    for (uint32_t i = 0; i < 20; i++) {
        add_dir(deep, 300 + i, parent, "d" + std::to_string(i));
        parent = 300 + i;
    }
    add_symlink(deep, 400, parent, "l", "../../..");
    add_dir(deep, 401, 400, "through");
    add_file(deep, 402, parent, "f", 0644, "bottom");
    add_hardlink(deep, 403, 305, "h", 402);
    add_dir(deep, 404, 318, "side");
    seed(dir, "deep", deep);

    fprintf(stderr, "%d seeds in %s\n", written, dir.c_str());
    // One for each call of seed above; a seed added or removed must change this number, or a
    // complete run exits with 1.
    return written == 9 ? 0 : 1;
}
