// nandpeel: extracts, lists or describes an image whose geometry it finds
// itself, and tells what it passed over.
#include "cli/program.h"

int main(int argc, char **argv)
{
    return run_nandpeel(argc, argv);
}
