// nandpeel-8k and nandpeel-2k: the build sets the geometry.
#include "core/fixed_program.h"

#if !defined(CHUNK_SIZE) || !defined(SPARE_SIZE)
#error "the build sets CHUNK_SIZE and SPARE_SIZE"
#endif

constexpr geometry BUILD_GEOMETRY = {CHUNK_SIZE, SPARE_SIZE};
static_assert(usable_geometry(BUILD_GEOMETRY),
              "a header must fit in the data area, the tags in the spare area");

// The one record in memory.
static unsigned char record_buffer[BUILD_GEOMETRY.record()];

int main(int argc, char **argv)
{
    return run_fixed_program(BUILD_GEOMETRY, record_buffer, argc, argv);
}
