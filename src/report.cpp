#include "report.h"

void (*report_header)(const header_report &report);
void (*report_content)(const content_report &report);
bool creating = true;
int (*content_output)(path_entry *entry);
