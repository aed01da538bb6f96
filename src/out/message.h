// Messages of the nandpeel program: one line each on a descriptor, prefixed
// with the program's name, written with one system call so that a line is
// never interleaved with another writer's output or cut in two by us.
#pragma once

#include <string_view>

constexpr int MAX_LINE_PARTS = 8;

// Writes the parts (at most MAX_LINE_PARTS) one after the other with one
// writev(2); only when that is cut short do further calls write the rest.
// True when every byte went out; otherwise errno tells why (0 when the
// descriptor took nothing more without saying why).
bool write_parts(int fd, const std::string_view *parts, int count);

// Writes "nandpeel: TEXT\n". False when the line did not go out whole; the
// callers ignore that on purpose, since a message that cannot be written has
// nowhere else to go.
bool write_message(int fd, std::string_view text);
