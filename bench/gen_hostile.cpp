// nandpeel-bench-hostile IMAGE SHAPE GEOMETRY [benign]: writes an image whose
// shape would make extraction costly (deep, zigzag, failed), or with
// "benign" the same objects with every parent at the top of the tree, so the
// two have the same number of records and differ only in shape.
#include <cstdio>
#include <cstring>
#include <string>

#include "image_builder.h"

using namespace testimg;

namespace
{

std::string long_name(uint32_t i)
{
    std::string name(247, 'n');
    name.append(std::to_string(10000000 + i));
    return name;
}

// A short name: a letter and a number.
std::string numbered(char letter, uint32_t i)
{
    char name[16];
    snprintf(name, sizeof name, "%c%u", letter, i);
    return name;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: nandpeel-bench-hostile IMAGE deep|zigzag|failed 8k|2k [benign]\n");
        return 2;
    }
    const std::string shape = argv[2];
    const geometry geo = strcmp(argv[3], "8k") == 0 ? geometry{8192, 448} : geometry{2048, 64};
    const bool benign = argc == 5 && strcmp(argv[4], "benign") == 0;
    image img = make_image(geo);
    auto parent_of = [benign](uint32_t parent) { return benign ? ROOT : parent; };

    if (shape == "deep") {
        // Headers of a type that makes nothing, each inside the one before.
        uint32_t parent = ROOT;
        for (uint32_t i = 0; i < 6000; i++) {
            header h;
            h.type = 7;
            h.parent_id = parent_of(parent);
            h.name = long_name(i);
            add_header(img, 257 + i, h);
            parent = 257 + i;
        }
    } else if (shape == "zigzag") {
        // Two chains of directories, then files alternately at their bottoms.
        uint32_t bottom[2] = {ROOT, ROOT};
        for (uint32_t c = 0; c < 2; c++) {
            for (uint32_t i = 0; i < 3000; i++) {
                uint32_t id = 1000 + c * 10000 + i;
                add_dir(img, id, parent_of(bottom[c]), numbered('d', c * 10000 + i));
                bottom[c] = id;
            }
        }
        for (uint32_t i = 0; i < 3000; i++)
            add_file(img, 30000 + i, parent_of(bottom[i % 2]), numbered('f', i), 0644, "");
    } else if (shape == "failed") {
        // A regular file at the bottom of a chain, then directories in it.
        uint32_t parent = ROOT;
        for (uint32_t i = 0; i < 2000; i++) {
            add_dir(img, 1000 + i, parent_of(parent), numbered('d', i));
            parent = 1000 + i;
        }
        add_file(img, 5000, parent, "file", 0644, "");
        for (uint32_t i = 0; i < 5000; i++)
            add_dir(img, 10000 + i, benign ? ROOT : 5000, numbered('c', i));
    } else {
        fprintf(stderr, "nandpeel-bench-hostile: unknown shape %s\n", shape.c_str());
        return 2;
    }
    if (!write_file(argv[1], img.bytes)) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
