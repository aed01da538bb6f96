// Writes the seed corpus of the dump target: small dumps from the model of a
// running file system, in a few physical forms.
#include <cstdio>
#include <string>

#include "dump_model.h"
#include "image_builder.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_dump_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    uint32_t seed = 1;
    for (dump_model::physical_form form : dump_model::physical_forms()) {
        // Small blocks and few of them keep each input short.
        form.block_pages = 8;
        form.blocks = 8;
        form.operations = 30;
        form.factory_bad = form.factory_bad != 0 ? 1 : 0;
        form.foreign_before = form.foreign_before != 0 ? 1 : 0;
        form.foreign_after = form.foreign_after != 0 ? 1 : 0;
        if (form.page > 2048)
            continue;
        std::string name = form.name;
        for (char &c : name)
            if (c == ' ' || c == ',' || c == '+')
                c = '-';
        if (testimg::write_file(dir + "/" + name, dump_model::make_dump(seed++, form, nullptr)))
            written++;
    }
    return written > 0 ? 0 : 1;
}
