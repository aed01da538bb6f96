// Object table and object creation: obj_list, process_chunk, and the confined
// walk through which every object of the extracted tree is reached.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OBJ_LIST_SIZE = 10000;
constexpr uint32_t ROOT_OBJECT_ID = 1;
extern const char ROOT_PATH[];

// Paths of the objects with ids below OBJ_LIST_SIZE; larger ids are kept
// aside (lookup_path sees both).
extern const char *obj_list[OBJ_LIST_SIZE];

const char *lookup_path(uint32_t id);

// Handles the record in the record buffer; headers become objects.
void process_chunk();

// The directory that holds full_path, as a descriptor reached from the
// starting directory without following a symbolic link, and the last
// component of full_path in *last. The descriptor belongs to the walk's cache:
// it stays valid until the next call and is never closed by the caller.
// Returns -1 when the directory cannot be reached that way.
int open_parent(const char *full_path, const char **last);

// Forgets every path and closes every cached descriptor, so that another
// image can be extracted in the same process.
void reset_objects();
