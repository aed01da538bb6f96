#!/usr/bin/env bash
# Benchmarks the fixed programs (nandpeel-8k, nandpeel-2k) and nandpeel, on
# one thread (-j 1) and on its default jobs, against GNU tar, against the
# per-record floor loop and against the floor that makes the small-file tree
# from memory on as many threads, on generated workloads, for both
# geometries, and measures peak memory on a 5 MiB and a 512 MiB image. SCALE
# (default 1) multiplies the workloads, RUNS (default 5) is the number of
# measured runs. Writes the tables to bench/results/results.md, the targets'
# summary first.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
scale=${SCALE:-1}
runs=${RUNS:-5}
seed=${SEED:-2026}

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=build/bench
work=$(realpath -m "${BENCH_WORK:-build/bench/work}")
results=bench/results
rm -rf "$work"
mkdir -p "$work" "$results"
out="$work/out"
# The previous run's output is removed and written back first, so no run pays
# for another's writeback.
prepare="rm -rf '$out' && mkdir '$out' && sync"

# "mem" is the large workload at 1/100: the 5 MiB image for the memory check.
for w in small many large mixed mem; do
    kind=$w wscale=$scale
    [ "$w" = mem ] && kind=large wscale=$(awk "BEGIN {print $scale / 100}")
    "$bin/bench/nandpeel-bench-gen" "$work/$w" "$kind" "$wscale" "$seed"
    tar -cf "$work/$w.tar" -C "$work/$w" .
    for g in 8k 2k; do
        "$bin/tests/support/nandpeel-mkimage" "$work/$w" "$work/$w-$g.img" "$g"
    done
done

# The workloads just written go to disk before anything is timed, so that no
# run shares the disk and the memory bus with their writeback.
sync

time_it() { "$bin/bench/nandpeel-bench-timeit" 1 0 "$out" "$prepare" -- "$@"; }
# COMMAND timed where its own earlier run (untimed, its status not judged)
# made the whole tree, written back first.
time_again() {
    local again
    again="$prepare && (cd '$out' && $(printf '%q ' "$@") >/dev/null 2>&1 || true) && sync"
    "$bin/bench/nandpeel-bench-timeit" 1 0 "$out" "$again" -- "$@"
}
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
mib() { awk "BEGIN {printf \"%.0f\", $(stat -c %s "$1") / 1048576}"; }
# The median, lowest and highest of the numbers on standard input.
summary() { sort -g | awk '{v[NR] = $1} END {printf "%s %s %s\n", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
# The median of each file of times, on one line.
medians() { for f in "$@"; do summary <"$f" | cut -d' ' -f1; done | paste -sd' '; }

# Per-run ratios of two lists of times, paired in the order they were taken.
paired() { paste -d' ' "$1" "$2" | awk '{print $1 / $2}' | summary | cut -d' ' -f1 | xargs printf '%.2f'; }
# A row of the targets' summary: what is measured, its ratio, and the most the
# ratio may be ("-" where the row has no target of its own).
: >"$work/targets.md"
target() { # ROW GEOMETRY RATIO MOST
    local met=-
    [ "$4" = - ] || met=$(awk "BEGIN {print ($3 <= $4) ? \"yes\" : \"no\"}")
    echo "| $1 | $2 | $3 | $4 | $met |" >>"$work/targets.md"
}
# Content bytes of a workload's tree, in MiB.
content_mib() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.1f", s / 1048576}'; }
# Calls of one kind per MiB of content: strace's count of read and write calls
# (pread64 for the content that threads read).
calls() { # OUT_READS OUT_WRITES COMMAND...
    local log="$work/strace.log"
    eval "$prepare"
    (cd "$out" && strace -f -c -o "$log" -e trace=read,pread64,write,writev "${@:3}" >/dev/null 2>&1) || true
    eval "$1=$(awk '$NF == "read" || $NF == "pread64" {n += $4} END {print n + 0}' "$log")"
    eval "$2=$(awk '$NF == "write" || $NF == "writev" {n += $4} END {print n + 0}' "$log")"
}
# System calls of every kind per object made, all threads counted.
calls_per_object() { # OUT COMMAND...
    local log="$work/strace.log" objects
    eval "$prepare"
    (cd "$out" && strace -f -c -o "$log" "${@:2}" >/dev/null 2>&1) || true
    objects=$(find "$out" -mindepth 1 | wc -l)
    eval "$1=$(awk -v n="$objects" '$NF == "total" {printf "%.1f", $4 / n}' "$log")"
}

{
    echo "| workload | geometry | image MiB | fixed s | nandpeel -j 1 s | nandpeel s | tar s | record floor s | fixed / tar | -j 1 / tar | nandpeel / tar | nandpeel / -j 1 |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$results/results.md.tmp"
{
    echo "| workload | geometry | content MiB | fixed reads / MiB | fixed writes / MiB | nandpeel reads / MiB | nandpeel writes / MiB | -j 1 calls / object | nandpeel calls / object |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
} >"$work/calls.md"
for w in small many large mixed; do
    for g in 8k 2k; do
        img="$work/$w-$g.img"
        fixed=("$PWD/$bin/nandpeel-$g" "$img")
        one=("$PWD/$bin/nandpeel" --no-progress -j 1 "$img")
        nandpeel=("$PWD/$bin/nandpeel" --no-progress "$img")
        tar=(tar -xf "$work/$w.tar" --no-same-owner -m)
        floor=("$PWD/$bin/bench/nandpeel-bench-record-floor-$g" "$img" "$out/floor.bin")
        cat "$img" "$work/$w.tar" >/dev/null # into the page cache
        # The five take turns, so that a change in the machine's load falls
        # on all of them alike.
        : >"$work/x" && : >"$work/o" && : >"$work/n" && : >"$work/t" && : >"$work/f"
        for ((i = 0; i < runs; i++)); do
            time_it "${fixed[@]}" | cut -d' ' -f1 >>"$work/x"
            time_it "${one[@]}" | cut -d' ' -f1 >>"$work/o"
            time_it "${nandpeel[@]}" | cut -d' ' -f1 >>"$work/n"
            time_it "${tar[@]}" | cut -d' ' -f1 >>"$work/t"
            time_it "${floor[@]}" | cut -d' ' -f1 >>"$work/f"
        done
        read -r x_med x_min x_max < <(summary <"$work/x")
        read -r o_med o_min o_max < <(summary <"$work/o")
        read -r n_med n_min n_max < <(summary <"$work/n")
        read -r t_med t_min t_max < <(summary <"$work/t")
        read -r f_med f_min f_max < <(summary <"$work/f")
        printf '| %s | %s | %s | %s (%s-%s) | %s (%s-%s) | %s (%s-%s) | %s (%s-%s) | %s (%s-%s) | %s | %s | %s | %s |\n' \
            "$w" "$g" "$(mib "$img")" "$x_med" "$x_min" "$x_max" "$o_med" "$o_min" "$o_max" "$n_med" "$n_min" \
            "$n_max" "$t_med" "$t_min" "$t_max" "$f_med" "$f_min" "$f_max" "$(paired "$work/x" "$work/t")" \
            "$(paired "$work/o" "$work/t")" "$(paired "$work/n" "$work/t")" "$(paired "$work/n" "$work/o")" \
            >>"$results/results.md.tmp"
        most=-
        [ "$w" != large ] || most=0.3
        target "$w: nandpeel / tar" "$g" "$(paired "$work/n" "$work/t")" "$most"
        target "$w: nandpeel / -j 1" "$g" "$(paired "$work/n" "$work/o")" 1
        if command -v strace >/dev/null; then
            content=$(content_mib "$work/$w")
            calls fixed_reads fixed_writes "${fixed[@]}"
            calls cli_reads cli_writes "${nandpeel[@]}"
            calls_per_object one_calls "${one[@]}"
            calls_per_object cli_calls "${nandpeel[@]}"
            per() { awk "BEGIN {printf \"%.1f\", $1 / $content}"; }
            printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$w" "$g" "$content" "$(per "$fixed_reads")" \
                "$(per "$fixed_writes")" "$(per "$cli_reads")" "$(per "$cli_writes")" "$one_calls" "$cli_calls" \
                >>"$work/calls.md"
        fi
    done
done
# -v and --exclude of about a tenth of the tree (the names that end in 7 and
# what lies beneath them) on the small-file workload, beside tar doing the
# same.
{
    echo
    echo "| workload | geometry | option | nandpeel -j 1 s | nandpeel s | tar s | nandpeel / tar | nandpeel / -j 1 |"
    echo "|---|---|---|---:|---:|---:|---:|---:|"
} >"$work/options.md"
for g in 8k 2k; do
    img="$work/small-$g.img"
    for option in -v '--exclude=*7'; do
        cat "$img" "$work/small.tar" >/dev/null
        : >"$work/o" && : >"$work/n" && : >"$work/t"
        for ((i = 0; i < runs; i++)); do
            # Hard links whose targets are excluded are told (status 1; tar's 2).
            time_it sh -c '"$@" 2>/dev/null; [ $? -le 1 ]' sh "$PWD/$bin/nandpeel" --no-progress -j 1 "$option" \
                "$img" | cut -d' ' -f1 >>"$work/o"
            time_it sh -c '"$@" 2>/dev/null; [ $? -le 1 ]' sh "$PWD/$bin/nandpeel" --no-progress "$option" "$img" |
                cut -d' ' -f1 >>"$work/n"
            time_it sh -c '"$@" 2>/dev/null; [ $? -le 2 ]' sh tar -xf "$work/small.tar" --no-same-owner -m \
                "$option" | cut -d' ' -f1 >>"$work/t"
        done
        read -r o_med n_med t_med < <(medians "$work/o" "$work/n" "$work/t")
        n_t=$(paired "$work/n" "$work/t") && n_o=$(paired "$work/n" "$work/o")
        printf '| small | %s | `%s` | %s | %s | %s | %s | %s |\n' "$g" "$option" "$o_med" "$n_med" "$t_med" \
            "$n_t" "$n_o" >>"$work/options.md"
        target "small, \`$option\`: nandpeel / tar" "$g" "$n_t" 0.35
        target "small, \`$option\`: nandpeel / -j 1" "$g" "$n_o" 1
    done
done
# Into the tree an earlier run made: every name is taken, and each is
# replaced (tar: over the tree its own earlier run made).
{
    echo
    echo "| workload | geometry | destination | nandpeel -j 1 s | nandpeel s | tar s | nandpeel / tar | nandpeel / -j 1 |"
    echo "|---|---|---|---:|---:|---:|---:|---:|"
} >"$work/again.md"
for g in 8k 2k; do
    img="$work/small-$g.img"
    cat "$img" "$work/small.tar" >/dev/null
    : >"$work/o" && : >"$work/n" && : >"$work/t"
    for ((i = 0; i < runs; i++)); do
        time_again "$PWD/$bin/nandpeel" --no-progress -j 1 "$img" | cut -d' ' -f1 >>"$work/o"
        time_again "$PWD/$bin/nandpeel" --no-progress "$img" | cut -d' ' -f1 >>"$work/n"
        time_again tar -xf "$work/small.tar" --no-same-owner -m | cut -d' ' -f1 >>"$work/t"
    done
    read -r o_med n_med t_med < <(medians "$work/o" "$work/n" "$work/t")
    n_t=$(paired "$work/n" "$work/t") && n_o=$(paired "$work/n" "$work/o")
    printf '| small | %s | its own earlier tree | %s | %s | %s | %s | %s |\n' "$g" "$o_med" "$n_med" "$t_med" \
        "$n_t" "$n_o" >>"$work/again.md"
    target "small, into an earlier run's tree: nandpeel / tar" "$g" "$n_t" 0.5
    target "small, into an earlier run's tree: nandpeel / -j 1" "$g" "$n_o" 1
done
# The floor: the small-file tree made from memory, nothing read, on as many
# threads as nandpeel's default jobs and shared out as nandpeel shares it,
# beside nandpeel making it from the image, with -v and without.
{
    echo
    echo "| workload | geometry | floor s | nandpeel s | nandpeel -v s | nandpeel / floor | nandpeel -v / floor |"
    echo "|---|---|---:|---:|---:|---:|---:|"
} >"$work/floor.md"
# The floor makes the tree the generator wrote: the same names, types, sizes
# and links (find follows no link).
floor_program="$PWD/$bin/bench/nandpeel-bench-floor"
eval "$prepare"
(cd "$out" && "$floor_program" small "$scale" "$seed")
listing() { (cd "$1" && find . -printf '%p %y %s %l %n\n' | LC_ALL=C sort); }
if ! cmp -s <(listing "$work/small") <(listing "$out"); then
    echo "bench/run.sh: the floor did not make the small workload's tree" >&2
    exit 1
fi
for g in 8k 2k; do
    img="$work/small-$g.img"
    cat "$img" >/dev/null
    : >"$work/f" && : >"$work/n" && : >"$work/v"
    for ((i = 0; i < runs; i++)); do
        time_it "$PWD/$bin/bench/nandpeel-bench-floor" small "$scale" "$seed" | cut -d' ' -f1 >>"$work/f"
        time_it "$PWD/$bin/nandpeel" --no-progress "$img" | cut -d' ' -f1 >>"$work/n"
        time_it "$PWD/$bin/nandpeel" --no-progress -v "$img" | cut -d' ' -f1 >>"$work/v"
    done
    read -r f_med n_med v_med < <(medians "$work/f" "$work/n" "$work/v")
    n_f=$(paired "$work/n" "$work/f") && v_f=$(paired "$work/v" "$work/f")
    printf '| small | %s | %s | %s | %s | %s | %s |\n' "$g" "$f_med" "$n_med" "$v_med" "$n_f" "$v_f" >>"$work/floor.md"
    target "small: nandpeel / floor" "$g" "$n_f" 1.15
    target "small, \`-v\`: nandpeel / floor" "$g" "$v_f" 1.15
done
{
    cat "$work/options.md"
    cat "$work/again.md"
    cat "$work/floor.md"
    echo
    cat "$work/calls.md"
    echo
    echo "| program | geometry | peak RSS, $(mib "$work/mem-8k.img") MiB image | peak RSS, $(mib "$work/large-8k.img") MiB image | difference |"
    echo "|---|---|---:|---:|---:|"
} >>"$results/results.md.tmp"
for g in 8k 2k; do
    for program in "nandpeel-$g" nandpeel; do
        read -r _ _ _ small_kib < <("$bin/bench/nandpeel-bench-timeit" "$runs" 1 "$out" "$prepare" -- \
            "$PWD/$bin/$program" "$work/mem-$g.img")
        read -r _ _ _ large_kib < <("$bin/bench/nandpeel-bench-timeit" "$runs" 1 "$out" "$prepare" -- \
            "$PWD/$bin/$program" "$work/large-$g.img")
        echo "| $program | $g | $small_kib KiB | $large_kib KiB | $((large_kib - small_kib)) KiB |" >>"$results/results.md.tmp"
    done
done
# The plan of a run on threads holds every object of the tree at once.
{
    echo
    echo "| program | geometry | objects | peak RSS |"
    echo "|---|---|---:|---:|"
} >>"$results/results.md.tmp"
for g in 8k 2k; do
    read -r _ _ _ many_kib < <("$bin/bench/nandpeel-bench-timeit" "$runs" 1 "$out" "$prepare" -- \
        "$PWD/$bin/nandpeel" "$work/many-$g.img")
    echo "| nandpeel | $g | $(find "$work/many" -mindepth 1 | wc -l) | $many_kib KiB |" >>"$results/results.md.tmp"
done

# Hostile shapes beside benign images of as many records: the cost must follow
# the image's size, not its shape.
{
    echo
    echo "| shape | geometry | records | hostile s | benign s | hostile / benign | hostile peak RSS | nandpeel hostile s | nandpeel benign s | nandpeel hostile / benign |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
} >>"$results/results.md.tmp"
for shape in deep zigzag failed; do
    for g in 8k 2k; do
        "$bin/bench/nandpeel-bench-hostile" "$work/$shape-$g.img" "$shape" "$g"
        "$bin/bench/nandpeel-bench-hostile" "$work/$shape-$g-benign.img" "$shape" "$g" benign
        record=$([ "$g" = 8k ] && echo 8640 || echo 2112)
        records=$(($(stat -c %s "$work/$shape-$g.img") / record))
        : >"$work/h" && : >"$work/b" && : >"$work/hm" && : >"$work/nh" && : >"$work/nb"
        for ((i = 0; i < runs; i++)); do
            "$bin/bench/nandpeel-bench-timeit" 1 0 "$out" "$prepare" -- "$PWD/$bin/nandpeel-$g" \
                "$work/$shape-$g.img" >"$work/one"
            cut -d' ' -f1 <"$work/one" >>"$work/h"
            cut -d' ' -f4 <"$work/one" >>"$work/hm"
            time_it "$PWD/$bin/nandpeel-$g" "$work/$shape-$g-benign.img" | cut -d' ' -f1 >>"$work/b"
            # Passed over objects end with status 1, or 2 where nothing in
            # the image was made at all.
            time_it sh -c '"$@" 2>/dev/null; [ $? -le 2 ]' sh "$PWD/$bin/nandpeel" -g "$g" --no-progress \
                "$work/$shape-$g.img" | cut -d' ' -f1 >>"$work/nh"
            time_it sh -c '"$@" 2>/dev/null; [ $? -le 2 ]' sh "$PWD/$bin/nandpeel" -g "$g" --no-progress \
                "$work/$shape-$g-benign.img" | cut -d' ' -f1 >>"$work/nb"
        done
        read -r h_med _ _ < <(summary <"$work/h")
        read -r b_med _ _ < <(summary <"$work/b")
        nh_med=- nb_med=- n_ratio=-
        if [ -s "$work/nh" ]; then
            read -r nh_med _ _ < <(summary <"$work/nh")
            read -r nb_med _ _ < <(summary <"$work/nb")
            n_ratio=$(ratio "$nh_med" "$nb_med")
        fi
        h_kib=$(sort -n "$work/hm" | tail -1)
        printf '| %s | %s | %s | %s | %s | %s | %s KiB | %s | %s | %s |\n' "$shape" "$g" "$records" "$h_med" \
            "$b_med" "$(ratio "$h_med" "$b_med")" "$h_kib" "$nh_med" "$nb_med" "$n_ratio" \
            >>"$results/results.md.tmp"
        rm -f "$work/$shape-$g.img" "$work/$shape-$g-benign.img"
    done
done
# A device dump as a running file system leaves it (2048+64 pages, tags at
# spare offset 2 with tags ECC, garbage collection done) beside tar extracting
# the same tree. Where nandpeel refuses the dump, the row says so instead.
dump_mib=$(awk "BEGIN {m = int(256 * $scale); print m < 4 ? 4 : m}")
"$bin/bench/nandpeel-bench-dump" "$work/dump.img" "$work/dump-tree" "$dump_mib" "$seed" >/dev/null
tar -cf "$work/dump.tar" -C "$work/dump-tree" .
dump_content=$(content_mib "$work/dump-tree")
rm -rf "$work/dump-tree"
sync
{
    echo
    echo "| workload | dump MiB | content MiB | nandpeel -j 1 s | nandpeel s | tar s | -j 1 / tar | nandpeel / tar | nandpeel / -j 1 |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
} >>"$results/results.md.tmp"
eval "$prepare"
nandpeel_program="$PWD/$bin/nandpeel"
if (cd "$out" && "$nandpeel_program" --no-progress "$work/dump.img" >/dev/null 2>&1); then
    cat "$work/dump.img" "$work/dump.tar" >/dev/null
    : >"$work/d1" && : >"$work/dn" && : >"$work/dt"
    for ((i = 0; i < runs; i++)); do
        time_it "$PWD/$bin/nandpeel" --no-progress -j 1 "$work/dump.img" | cut -d' ' -f1 >>"$work/d1"
        time_it "$PWD/$bin/nandpeel" --no-progress "$work/dump.img" | cut -d' ' -f1 >>"$work/dn"
        time_it tar -xf "$work/dump.tar" --no-same-owner -m | cut -d' ' -f1 >>"$work/dt"
    done
    read -r d1_med d1_min d1_max < <(summary <"$work/d1")
    read -r dn_med dn_min dn_max < <(summary <"$work/dn")
    read -r dt_med dt_min dt_max < <(summary <"$work/dt")
    printf '| dump | %s | %s | %s (%s-%s) | %s (%s-%s) | %s (%s-%s) | %s | %s | %s |\n' "$(mib "$work/dump.img")" \
        "$dump_content" "$d1_med" "$d1_min" "$d1_max" "$dn_med" "$dn_min" "$dn_max" "$dt_med" "$dt_min" "$dt_max" \
        "$(paired "$work/d1" "$work/dt")" "$(paired "$work/dn" "$work/dt")" "$(paired "$work/dn" "$work/d1")" \
        >>"$results/results.md.tmp"
    target "dump: nandpeel / tar" 2k "$(paired "$work/dn" "$work/dt")" 0.35
    target "dump: nandpeel / -j 1" 2k "$(paired "$work/dn" "$work/d1")" 1
else
    echo "| dump | $(mib "$work/dump.img") | $dump_content | skipped: nandpeel refuses the dump | | | | | |" \
        >>"$results/results.md.tmp"
fi
rm -f "$work/dump.img" "$work/dump.tar"
# The summary first, ready to be pasted where the figures are kept.
{
    echo "| row | geometry | ratio | target, at most | met |"
    echo "|---|---|---:|---:|---|"
    cat "$work/targets.md"
    echo
    cat "$results/results.md.tmp"
    echo
    echo "Medians of $runs runs taken in turns (lowest-highest), input in the page cache, output on $(df -T "$work" | awk 'NR == 2 {print $2}')" \
        "in $work; $(nproc) cores, $(uname -sr); scale $scale; load average $load_before at the start," \
        "$(cut -d' ' -f1-3 /proc/loadavg) at the end; the whole benchmark took $((SECONDS - started)) s."
} >"$results/results.md"
rm -f "$results/results.md.tmp"
cat "$results/results.md"
rm -rf "$work"
