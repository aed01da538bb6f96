// One run of the core over one image, as a value: the record reader, the
// object table, the walk, the simulated tree and the hooks. Every function
// of the core takes the run, or the part of it that it needs; nothing of a
// run is kept anywhere else, so that two runs in one process are two values.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "core/paths.h"
#include "core/report.h"
#include "core/simulate.h"
#include "core/walk.h"

struct core_run {
    record_reader reader;
    object_table objects;
    // The names every path loses at its front where a run strips them (see
    // starting_entry); set before the first record, 0 for the fixed programs.
    uint32_t start_depth = 0;
    walk_state walk;
    sim_tree sim;
    // Set once per run, before the first record; the default is the fixed
    // programs' behaviour.
    hooks run_hooks;
};

// The next record from the run's record source, told to record_taken; the
// source's own result (0, or -1 at the end).
inline int take_record(core_run &core)
{
    record_reader &reader = core.reader;
    const int result = reader.source.ops->next(reader.source.context, reader);
    if (result == 0 && core.run_hooks.record_taken != nullptr)
        core.run_hooks.record_taken(core.run_hooks.context);
    return result;
}

// The directory dir stands for, reached by the run's walk (see
// reach_directory).
inline int reach_directory(core_run &core, path_entry *dir)
{
    return reach_directory(core.walk, core.start_depth, dir);
}

// entry's object opened from the starting directory by the run's walk (see
// open_from_start).
inline int open_from_start(core_run &core, const path_entry *entry, int flags, mode_t mode)
{
    return open_from_start(core.walk, core.start_depth, entry, flags, mode);
}

// What the run's simulated tree holds for dir (see sim_reach).
inline int sim_reach(core_run &core, path_entry *dir)
{
    return sim_reach(core.sim, core.start_depth, dir);
}
