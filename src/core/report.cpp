#include "core/report.h"

#include <cerrno>
#include <cstdio>

hooks run_hooks;

void report_as_fixed_program(void *, const header_report &report)
{
    if (report.result != outcome::no_memory)
        return;
    errno = report.error;
    perror("malloc full path name\n");
}

int take_record()
{
    int result = next_record();
    if (result == 0 && run_hooks.record_taken != nullptr)
        run_hooks.record_taken(run_hooks.context);
    return result;
}
