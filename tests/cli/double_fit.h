// An image that fits two geometries: content of the record after a header
// decides what the double record size reads as that header's tags. A data
// chunk made to read 0xFFFF there gives 4096+128 a header for each 2048+64
// header it follows.
#pragma once

#include <string>

#include "core/image.h"
#include "image_builder.h"

inline void add_header_and_decoy(testimg::image &img, uint32_t id, const std::string &name)
{
    testimg::add_dir(img, id, testimg::ROOT, name);
    std::string decoy(2048, 'd');
    const size_t tag_place = 4096 - 2112 + TAG_BYTE_COUNT; // in the next record's data area
    decoy.replace(tag_place - 8, 12,
                  std::string("\x01\x01\x00\x00"
                              "\x01\x01\x00\x00"
                              "\xFF\xFF\x00\x00",
                              12));
    testimg::add_data(img, id, 1, decoy);
}

// Forty such pairs in a 2048+64 image: both geometries fit.
inline testimg::image double_fit_image()
{
    testimg::image img = testimg::make_image({2048, 64});
    for (uint32_t id = 300; id < 340; id++)
        add_header_and_decoy(img, id, "n" + std::to_string(id));
    return img;
}
