#include "formats/dump_tree.h"

#include <algorithm>

#include "core/image.h"
#include "core/paths.h"

namespace
{

constexpr uint8_t LIVE = 1;
constexpr uint8_t ON_PATH = 2; // on the parent walk in hand
constexpr uint8_t WALKED = 4;  // its parents are known to end at a root

bool live(const dump_index &index, uint32_t id)
{
    return id < OBJECT_ID_END && (index.objects[id].state & LIVE) != 0;
}

// An empty file, or one with a chunk left.
bool data_stands(const dump_index &index, uint32_t id, const dump_object &o)
{
    const size_t first = first_chunk_of(index, id);
    return o.named_size == 0 || (first < index.chunk_count && chunk_object(index.chunks[first]) == id);
}

// Deleted and unlinked objects are not in the tree; reserved ids are not
// objects of their own.
void choose_live(dump_index &index, dump_tree &tree)
{
    dump_figures &f = index.figures;
    for (uint32_t id = FIRST_OBJECT_ID; id < OBJECT_ID_END; id++) {
        dump_object &o = index.objects[id];
        if (o.header.sequence == 0)
            continue;
        if (o.parent == DELETED_ID)
            f.deleted++;
        else if (o.parent == UNLINKED_ID)
            f.unlinked++;
        if (o.parent == DELETED_ID || o.parent == UNLINKED_ID) {
            o.named_size = std::min(o.named_size, uint64_t{CHUNK_END - 1} * index.layout.chunk());
            if (o.type == OBJ_TYPE_FILE && o.named.sequence != 0)
                (data_stands(index, id, o) ? tree.recoverable : tree.unrecoverable).push_back(id);
        } else if (o.type >= OBJ_TYPE_FILE && o.type <= OBJ_TYPE_SPECIAL) {
            o.state = LIVE;
        }
    }
    index.objects[ROOT_OBJECT_ID].state = LIVE;
    index.objects[ROOT_OBJECT_ID].type = OBJ_TYPE_DIRECTORY;
    // A rename over an existing object: the replaced one goes, unless it
    // has a header newer than the replacing one's.
    for (uint32_t id = FIRST_OBJECT_ID; id < OBJECT_ID_END; id++) {
        const dump_object &o = index.objects[id];
        if ((o.state & LIVE) == 0 || o.shadows == id || !live(index, o.shadows) ||
            o.shadows < FIRST_OBJECT_ID)
            continue;
        dump_object &shadowed = index.objects[o.shadows];
        if (!newer(shadowed.header, o.header)) {
            shadowed.state = 0;
            f.shadowed++;
        }
    }
}

void place_orphans(dump_index &index, dump_tree &tree)
{
    for (uint32_t id = FIRST_OBJECT_ID; id < OBJECT_ID_END; id++) {
        dump_object &o = index.objects[id];
        if ((o.state & LIVE) == 0 || o.parent == ROOT_OBJECT_ID)
            continue;
        if (!live(index, o.parent) || index.objects[o.parent].type != OBJ_TYPE_DIRECTORY ||
            o.parent < FIRST_OBJECT_ID) {
            tree.orphans.push_back({id, o.parent});
            o.parent = LOST_FOUND_ID;
        }
    }
}

// Every walk up the parents ends at the root or lost+found, or comes back
// to itself: there the object met twice moves to lost+found. Walks stop at
// objects walked before, so each object is stepped over once.
void break_loops(dump_index &index, dump_tree &tree)
{
    dump_object *objects = index.objects;
    std::vector<uint32_t> path;
    for (uint32_t id = FIRST_OBJECT_ID; id < OBJECT_ID_END; id++) {
        if ((objects[id].state & LIVE) == 0 || (objects[id].state & WALKED) != 0)
            continue;
        uint32_t at = id;
        while (at >= FIRST_OBJECT_ID && (objects[at].state & (ON_PATH | WALKED)) == 0) {
            objects[at].state |= ON_PATH;
            path.push_back(at);
            at = objects[at].parent;
        }
        if (at >= FIRST_OBJECT_ID && (objects[at].state & ON_PATH) != 0) {
            tree.loops.push_back({at, objects[at].parent});
            objects[at].parent = LOST_FOUND_ID;
        }
        for (uint32_t walked : path)
            objects[walked].state = static_cast<uint8_t>((objects[walked].state & ~ON_PATH) | WALKED);
        path.clear();
    }
}

void link_children(dump_index &index)
{
    for (uint32_t id = OBJECT_ID_END; id-- > FIRST_OBJECT_ID;) {
        dump_object &o = index.objects[id];
        if ((o.state & LIVE) == 0)
            continue;
        dump_object &parent = index.objects[o.parent];
        o.next_sibling = parent.first_child;
        parent.first_child = id;
    }
}

// Parents before what they hold; hard links after everything, so that
// their targets stand.
void walk_down(dump_index &index, uint32_t top, dump_tree &tree, std::vector<uint32_t> &links)
{
    std::vector<uint32_t> next{index.objects[top].first_child};
    while (!next.empty()) {
        const uint32_t id = next.back();
        if (id == 0) {
            next.pop_back();
            continue;
        }
        const dump_object &o = index.objects[id];
        next.back() = o.next_sibling;
        if (o.type == OBJ_TYPE_HARDLINK) {
            links.push_back(id);
            continue;
        }
        tree.order.push_back(id);
        if (o.type == OBJ_TYPE_DIRECTORY)
            next.push_back(o.first_child);
    }
}

// A file's size is its newest header's, or the end of data written after
// that header where that is larger; the chunks the size holds that have no
// page are holes.
void settle_files(dump_index &index, const dump_tree &tree)
{
    dump_figures &f = index.figures;
    const uint64_t chunk = index.layout.chunk();
    for (uint32_t id : tree.order) {
        if (id == LOST_FOUND_ID)
            continue;
        const dump_object &o = index.objects[id];
        f.by_type[o.type <= OBJ_TYPE_SPECIAL ? o.type : 0]++;
        f.live++;
        if (o.type != OBJ_TYPE_FILE)
            continue;
        // No chunk id reaches past what the tags can number.
        const uint64_t size = std::min(std::max(o.size, o.data_end), uint64_t{CHUNK_END - 1} * chunk);
        index.objects[id].size = size;
        const uint64_t chunks = (size + chunk - 1) / chunk;
        uint64_t present = 0;
        for (size_t i = first_chunk_of(index, id); i < index.chunk_count; i++) {
            const dump_chunk &c = index.chunks[i];
            if (chunk_object(c) != id || chunk_number(c) > chunks)
                break;
            present++;
        }
        f.live += present;
        if (present < chunks)
            f.holes++;
    }
    f.obsolete = f.valid > f.live ? f.valid - f.live : 0;
}

} // namespace

void build_tree(dump_index &index, dump_tree &tree)
{
    choose_live(index, tree);
    index.figures.recoverable = tree.recoverable.size();
    place_orphans(index, tree);
    break_loops(index, tree);
    link_children(index);
    std::vector<uint32_t> links;
    walk_down(index, ROOT_OBJECT_ID, tree, links);
    if (index.objects[LOST_FOUND_ID].first_child != 0) {
        tree.order.push_back(LOST_FOUND_ID);
        walk_down(index, LOST_FOUND_ID, tree, links);
    }
    for (uint32_t id : links) {
        tree.order.push_back(id);
    }
    index.figures.orphans = tree.orphans.size() + tree.loops.size();
    index.figures.loops = tree.loops.size();
    settle_files(index, tree);
}
