/*
 * Prints allocation failures alone, putting the saved errno back for perror to read.
 */
#include "core/report.h"

#include <cerrno>
#include <cstdio>

void report_as_fixed_program(void *, const header_report &report)
{
    if (report.result != outcome::no_memory)
        return;
    errno = report.error;
    perror("malloc full path name\n");
}
