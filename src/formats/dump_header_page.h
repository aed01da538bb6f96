// A header page of a dump made into a header record as the image maker
// writes it: its words little-endian, under the parent, name and size the
// record source gives. Shared by the dump's record source and its headers.
#pragma once

#include <cstdint>

#include "formats/dump_source.h"

void put_le(unsigned char *p, uint32_t value);
// The tags of a record in the image maker's form: object, chunk and byte count.
void put_tags(unsigned char *spare, uint32_t object, uint32_t chunk, uint32_t byte_count);
// A file's size, both its words.
void put_size(unsigned char *h, uint64_t size);
// The header page at, read by offset, its words made little-endian.
bool read_header_page(const dump_state &d, page_age at, unsigned char *out);
// A deleted file's header: at the root as recovered_name names it, with its
// last size before the deletion.
bool read_recovered_header(const dump_state &d, uint32_t id, unsigned char *out);
