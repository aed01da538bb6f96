// Object creation: directories, symbolic links and hard links, the path
// table, the name rule, and the confinement of everything to the starting
// directory.
#include "common.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace testimg;

// Feeds the extractor headers of each object type and checks both what appears on disk and which
// path each id stands for. The path table cannot be read from outside, so tests add later objects
// that name an id as their parent and see where these land. A header whose name and parent are
// accepted records its path even if creating the object fails; a refused name or parent leaves the
// id's former path in place. For confinement, plant_outside_victim comes before the run and
// expect_outside_untouched after it.
class Objects : public Extract
{
  protected:
    // Proves that id's entry is path: a directory made at path by another id,
    // then a child of id, which must land inside it.
    void add_entry_probe(uint32_t id, const std::string &name, uint32_t probe_id)
    {
        // Takes two ids, probe_id and the one after it. The directory can be made only if id
        // itself left nothing but a directory at the path, so finding it there also shows that id
        // created no file or link.
        add_dir(img, probe_id, ROOT, name);
        add_dir(img, probe_id + 1, id, "probe");
    }
    void plant_outside_victim()
    {
        ASSERT_TRUE(write_file(box.outside + "/victim", "precious"));
        // Sets the mode outright, so that the later check for 0644 does not depend on the umask of
        // the test run.
        ASSERT_EQ(chmod((box.outside + "/victim").c_str(), 0644), 0);
    }
    void expect_outside_untouched()
    {
        auto t = around();
        ASSERT_EQ(t.size(), 1U);
        EXPECT_EQ(t["./victim"].content, "precious");
        EXPECT_EQ(t["./victim"].perm, 0644U);
        // A hard link to the victim made elsewhere would leave this tree looking the same; only
        // the link count would tell.
        EXPECT_EQ(t["./victim"].nlink, 1U);
        expect_nothing_escaped();
    }
};
FOR_BOTH_PROGRAMS(Objects);

// ---- confinement ------------------------------------------------------------

TEST_P(Objects, NothingIsCreatedThroughASymbolicLinkTheImageMade)
{
    plant_outside_victim();
    add_symlink(img, 257, ROOT, "abs", box.outside);
    add_symlink(img, 258, ROOT, "up", "..");
    add_symlink(img, 259, ROOT, "self", "self");
    add_symlink(img, 260, ROOT, "dot", ".");
    add_file(img, 261, ROOT, "plain", 0644, "x"); // a hard link target
    for (uint32_t parent : {257U, 258U, 259U, 260U}) {
        // Gives each parent its own ten ids: 257 starts at 2870, 258 at 2880, up to 260 at 2900.
        // Six of the ten are used, so no header replaces another's entry.
        uint32_t base = 300 + parent * 10;
        add_dir(img, base, parent, "d");
        add_file(img, base + 1, parent, "victim", 0644, "overwritten");
        add_file(img, base + 2, parent, "f", 0644, "new");
        add_symlink(img, base + 3, parent, "s", "target");
        add_hardlink(img, base + 4, parent, "h", 261);
        add_dir(img, base + 5, base, "deeper"); // below the refused directory
    }
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    // The link "dot" leads back into the working directory itself, so following it would do no
    // harm outside, yet it is refused too: there is no ./d or ./f here.
    EXPECT_EQ(names(), (std::vector<std::string>{"./abs", "./dot", "./plain", "./self", "./up"}));
    EXPECT_EQ(tree()["./abs"].content, box.outside);
    expect_outside_untouched();
}

TEST_P(Objects, NothingIsCreatedThroughASymbolicLinkPlantedBeforeTheRun)
{
    plant_outside_victim();
    ASSERT_EQ(symlink(box.outside.c_str(), (box.work + "/p").c_str()), 0);
    ASSERT_EQ(symlink((box.outside + "/victim").c_str(), (box.work + "/v").c_str()), 0);
    add_file(img, 200, ROOT, "plain", 0644, "x");
    add_dir(img, 257, ROOT, "p"); // the path is taken: refused, entry recorded
    add_dir(img, 258, 257, "d");
    add_file(img, 259, 257, "victim", 0644, "overwritten");
    add_symlink(img, 260, 257, "s", "t");
    add_hardlink(img, 261, 257, "h", 200);
    add_dir(img, 262, ROOT, "v");           // at a symbolic link to a file
    add_hardlink(img, 263, ROOT, "v", 200); // a hard link at the link's path
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    // The two planted links and ./plain. Nothing replaced the links, neither the directory headers
    // nor the hard link at ./v.
    EXPECT_EQ(t.size(), 3U);
    EXPECT_EQ(t["./p"].type, 'l');
    EXPECT_EQ(t["./v"].type, 'l');
    EXPECT_EQ(t["./v"].content, box.outside + "/victim");
    expect_outside_untouched();
}

TEST_P(Objects, HardLinkWhoseExistingPathRunsThroughASymbolicLink)
{
    plant_outside_victim();
    add_symlink(img, 257, ROOT, "l", box.outside);
    // Its entry is ./l/victim, though nothing was created there.
    add_file(img, 258, 257, "victim", 0644, "");
    // The existing path, ./l/victim, would lead through the link to the real victim. Linking it
    // would bring the outside file into the tree as ./h and raise its link count.
    add_hardlink(img, 259, ROOT, "h", 258);
    ASSERT_EQ(symlink(box.outside.c_str(), (box.work + "/planted").c_str()), 0);
    add_dir(img, 260, ROOT, "planted");
    // Three links whose new path runs through the planted link. The first names 259, which was
    // never made, and the second an id without an entry; the third has a sound target, so only the
    // walk to its new place can refuse it.
    add_hardlink(img, 261, 260, "victim2", 259);
    add_hardlink(img, 262, 260, "victim", 0);
    add_file(img, 263, ROOT, "z", 0644, "z");
    add_hardlink(img, 264, 260, "zz", 263);
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    EXPECT_EQ(t.count("./h"), 0U);
    EXPECT_EQ(t["./z"].nlink, 1U);
    expect_outside_untouched();
}

TEST_P(Objects, DirectoryHeaderAtASymbolicLinkIsRefusedButRecorded)
{
    plant_outside_victim();
    add_symlink(img, 257, ROOT, "x", box.outside);
    add_dir(img, 258, ROOT, "x"); // EEXIST: the entry of 258 is ./x all the same
    add_file(img, 259, 258, "victim", 0644, "overwritten");
    add_file(img, 260, 258, "f", 0644, "new");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(tree().size(), 1U);
    EXPECT_EQ(tree()["./x"].type, 'l');
    expect_outside_untouched();
}

TEST_P(Objects, NamesThatAreNotOneComponentAreRefused)
{
    add_dir(img, 257, ROOT, "keep");
    const char *bad[] = {"", ".", "..", "a/b", "/abs", "/", "../up", "x/"};
    for (const char *name : bad) {
        // Each bad name is tried on 257, as a link below it and on an unused id. If one were
        // accepted for 257, "inside" would no longer land in ./keep.
        add_dir(img, 257, ROOT, name); // would replace 257's entry if accepted
        add_symlink(img, 258, 257, name, "t");
        add_dir(img, 259, ROOT, name);
    }
    header unterminated;
    unterminated.name = "u";
    // A name that fills its field without a terminator is refused like the bad names above, and
    // 257 keeps its entry.
    unterminated.name_unterminated = true;
    add_header(img, 257, unterminated);
    add_dir(img, 260, 257, "inside");
    // 255 bytes is the longest name Linux file systems commonly take for one component, so this
    // one must still be made and be usable as a parent.
    add_dir(img, 261, ROOT, std::string(255, 'L'));
    add_dir(img, 262, 261, "c");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    std::string long_name = "./" + std::string(255, 'L');
    EXPECT_EQ(names(), (std::vector<std::string>{long_name, long_name + "/c", "./keep", "./keep/inside"}));
    expect_nothing_escaped();
}

TEST_P(Objects, PathsBeyondPathMaxAreWalkedByDescriptor)
{
    // 40 levels of 200-byte names: paths far beyond PATH_MAX.
    uint32_t parent = ROOT;
    for (uint32_t i = 0; i < 40; i++) {
        // Each level adds 201 bytes with its slash, so the deepest path is over 8000 bytes long,
        // against a PATH_MAX of 4096 on Linux. The last letter changes from level to level, so a
        // walk that loses count meets a name that does not exist.
        add_dir(img, 257 + i, parent, std::string(199, 'd') + static_cast<char>('a' + i % 26));
        parent = 257 + i;
    }
    add_file(img, 400, parent, "leaf", 0644, "deep");
    add_symlink(img, 401, parent, "up", "../../..");
    // Its parent is a symbolic link, so it must not be made even this deep.
    add_dir(img, 402, 401, "escape");
    // Id 276 is 257 + 19, the directory the loop below reaches at i == 19. The leaf2 header after
    // it sends the walk back to the deepest level.
    add_dir(img, 403, 276, "side"); // back up to level 20, then down again
    add_file(img, 404, 403, "f", 0600, "side");
    add_file(img, 405, parent, "leaf2", 0644, "deep2");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    std::string path = ".";
    for (uint32_t i = 0; i < 40; i++) {
        path += "/" + std::string(199, 'd') + static_cast<char>('a' + i % 26);
        ASSERT_EQ(t[path].type, 'd') << i;
        if (i == 19) {
            EXPECT_EQ(t[path + "/side/f"].content, "side");
        }
    }
    EXPECT_EQ(t[path + "/leaf"].content, "deep");
    EXPECT_EQ(t[path + "/leaf2"].content, "deep2");
    EXPECT_EQ(t[path + "/up"].type, 'l');
    // The 40 levels, and leaf, leaf2, up, side and side/f.
    EXPECT_EQ(t.size(), 40U + 5U);
    expect_nothing_escaped();
}

// ---- objects and the path table --------------------------------------------

TEST_P(Objects, DirectoriesAreMadeWith0777LessTheMask)
{
    for (mode_t mask : {022U, 0U, 077U, 0777U}) {
        SCOPED_TRACE(mask);
        // A directory that already exists keeps its mode, so each mask needs an empty working
        // directory.
        fresh_sandbox();
        header etc;
        etc.name = "etc";
        etc.mode = 040700; // not used
        add_header(img, 257, etc);
        add_dir(img, 258, 257, "init.d");
        run_result r = extract({.umask = mask});
        EXPECT_EQ(r.out, "end of image\n");
        auto t = tree();
        EXPECT_EQ(t["./etc"].type, 'd');
        // With the mask 022 this is 0755, whatever the header's mode says.
        EXPECT_EQ(t["./etc"].perm, 0777 & ~mask);
        // Under the mask 0777 the directory has no permissions at all, and whether a child can be
        // made in it depends on the user running the test.
        if (mask != 0777) {
            EXPECT_EQ(t["./etc/init.d"].type, 'd');
            EXPECT_EQ(t["./etc/init.d"].perm, 0777 & ~mask);
        }
    }
}

TEST_P(Objects, ExistingDirectoryIsKeptAndFilled)
{
    ASSERT_EQ(mkdir((box.work + "/etc").c_str(), 0700), 0);
    add_dir(img, 257, ROOT, "etc");
    add_dir(img, 258, 257, "sub");
    run_result r = extract();
    EXPECT_EQ(r.err, "");
    // The mode it had before the run, not 0777 less the mask: a directory found in place is
    // accepted without a message and not changed.
    EXPECT_EQ(tree()["./etc"].perm, 0700U);
    EXPECT_EQ(tree()["./etc/sub"].type, 'd');
}

TEST_P(Objects, SymbolicLinkTargetsAreStoredAsWritten)
{
    // Targets are never resolved or tidied: an absolute path, doubled slashes and bytes that are
    // not text must all come back unchanged. Confinement rests on not walking through links, not
    // on what they contain.
    const std::string targets[] = {
        box.outside + "/abs",  "../rel/x", "dangling", ".", "..", "/", "a//b/./c/", "\xC3\xA9\x01\x7F\xFE",
        std::string(159, 'T'),
    };
    uint32_t id = 257;
    for (const std::string &target : targets) {
        add_symlink(img, id, ROOT, numbered("l", id), target);
        id++;
    }
    header unterminated;
    unterminated.type = TYPE_SYMLINK;
    unterminated.name = "noterm";
    // A target without a terminator stops the link from being made, but not the path from being
    // recorded. The probe relies on both: it makes a directory at the free path, then puts a child
    // of 300 in it.
    unterminated.alias_unterminated = true;
    add_header(img, 300, unterminated);
    add_entry_probe(300, "noterm", 301);
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    id = 257;
    for (const std::string &target : targets) {
        std::string path = numbered("./l", id);
        id++;
        EXPECT_EQ(t[path].type, 'l') << target;
        EXPECT_EQ(t[path].content, target);
    }
    EXPECT_EQ(t["./noterm"].type, 'd'); // no link; the probe made a directory
    EXPECT_EQ(t["./noterm/probe"].type, 'd');
    EXPECT_TRUE(around().empty());
}

TEST_P(Objects, HardLinks)
{
    add_dir(img, 257, ROOT, "a");
    add_file(img, 258, 257, "file", 0644, "content");
    add_symlink(img, 259, 257, "sym", "file");
    add_dir(img, 260, ROOT, "b");
    add_hardlink(img, 261, 260, "file-link", 258);
    add_hardlink(img, 262, ROOT, "third", 258);
    add_hardlink(img, 263, 260, "sym-link", 259);  // the link itself, not its target
    add_hardlink(img, 264, ROOT, "later", 270);    // target not seen yet
    add_hardlink(img, 265, ROOT, "dir-link", 257); // a directory cannot be linked
    add_hardlink(img, 266, ROOT, "root-link", ROOT);
    add_hardlink(img, 267, ROOT, "self", 267);
    add_file(img, 270, ROOT, "late", 0644, "late");
    // The link was not made, but its path was recorded, so the probe's child lands in ./later.
    add_entry_probe(264, "later", 280);
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    auto t = tree();
    // The file itself, ./b/file-link and ./third.
    EXPECT_EQ(t["./a/file"].nlink, 3U);
    EXPECT_EQ(t["./b/file-link"].ino, t["./a/file"].ino);
    EXPECT_EQ(t["./third"].ino, t["./a/file"].ino);
    EXPECT_EQ(t["./b/sym-link"].type, 'l');
    EXPECT_EQ(t["./b/sym-link"].ino, t["./a/sym"].ino);
    EXPECT_EQ(t["./later/probe"].type, 'd');
    for (const char *absent : {"./dir-link", "./root-link", "./self"})
        EXPECT_EQ(t.count(absent), 0U) << absent;
    // The link to 270 came before its target and is not tried again once the target exists.
    EXPECT_EQ(t["./late"].nlink, 1U);
}

TEST_P(Objects, RepeatedHeaderMovesTheEntry)
{
    add_dir(img, 257, ROOT, "old");
    add_dir(img, 258, 257, "child");
    add_dir(img, 257, ROOT, "new");   // same id, another name
    add_dir(img, 259, 257, "child2"); // after the repeat: beneath ./new
    add_dir(img, 260, 258, "grand");  // via the earlier child: beneath ./old
    add_dir(img, 261, ROOT, "other");
    add_dir(img, 257, 261, "again"); // same id, another parent
    add_dir(img, 262, 257, "child3");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    // A child's path is fixed when its header is read. Moving 257 changes where later children go,
    // while 258 and what comes below it stay beneath ./old.
    EXPECT_EQ(names(),
              (std::vector<std::string>{"./new", "./new/child2", "./old", "./old/child", "./old/child/grand",
                                        "./other", "./other/again", "./other/again/child3"}));
}

// An entry of the path table is shared by the table and by its children's
// entries: a child's header that comes again gives up the child's old
// entry, never its parent's. The child comes three times, and a directory
// whose name has the same length comes next, to take any memory given up
// too early; the objects after it must still land in the first directory.
TEST_P(Objects, RepeatedChildKeepsItsParent)
{
    const std::string dir(40, 'd'), other(40, 'o');
    add_dir(img, 257, ROOT, dir);
    for (int i = 0; i < 3; i++)
        add_dir(img, 258, 257, "child");
    add_dir(img, 259, ROOT, other);
    add_dir(img, 260, 257, "sub");
    add_file(img, 261, 257, "f", 0644, "in the directory");
    add_dir(img, 262, 258, "grandchild");
    add_symlink(img, 263, 260, "s", "../f");
    // The same image goes through both programs, each into an emptied working directory. The two
    // print different messages, so the exact texts are compared only for the first.
    for (bool gathered : {false, true}) {
        SCOPED_TRACE(gathered ? "nandpeel" : GetParam().name);
        empty_work();
        run_result r = gathered ? extract_gathered() : extract();
        EXPECT_EQ(r.status, 0) << r.err;
        if (!gathered) {
            EXPECT_EQ(r.out, "end of image\n");
            EXPECT_EQ(r.err, "");
        }
        const std::string d = "./" + dir;
        EXPECT_EQ(names(), (std::vector<std::string>{d, d + "/child", d + "/child/grandchild", d + "/f",
                                                     d + "/sub", d + "/sub/s", "./" + other}));
        EXPECT_EQ(tree()[d + "/f"].content, "in the directory");
    }
}

TEST_P(Objects, TwoIdsForOnePath)
{
    add_dir(img, 257, ROOT, "same");
    // The path is taken by a directory, so no link is made, but 258 still stands for ./same and
    // its child c1 goes into that directory.
    add_symlink(img, 258, ROOT, "same", "elsewhere");
    add_dir(img, 259, ROOT, "same");
    add_dir(img, 260, 258, "c1");
    add_dir(img, 261, 259, "c2");
    run_result r = extract();
    auto t = tree();
    EXPECT_EQ(t["./same"].type, 'd');
    EXPECT_EQ(t["./same/c1"].type, 'd');
    EXPECT_EQ(t["./same/c2"].type, 'd');
    EXPECT_EQ(t.size(), 3U);
}

TEST_P(Objects, ChildOfARegularFileIsNotCreatedButRecorded)
{
    add_file(img, 257, ROOT, "f", 0644, "x");
    add_dir(img, 258, 257, "c");
    // Its parent has a path, ./f/c, though nothing exists there. Creating it fails quietly, and
    // the file stays the only object.
    add_dir(img, 259, 258, "cc");
    run_result r = extract();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree().size(), 1U);
}

TEST_P(Objects, UnknownTypesAreRecordedAndNotCreated)
{
    uint32_t id = 257;
    // The whole 32-bit value decides the type. 0x103 is here because cutting it to one byte would
    // leave 3.
    for (uint32_t type : {0U, 5U, 6U, 0xFFFFFFFFU, 0x103U}) {
        header h;
        h.type = type;
        h.name = numbered("t", id);
        h.mode = 0100644;
        h.file_size = 0;
        add_header(img, id, h);
        // Neighbouring probes share an id: 257 uses 357 and 358, and 258 uses 358 and 359. The
        // repeat only moves that id's entry, and no object names a probe as its parent.
        add_entry_probe(id, h.name, id + 100);
        id++;
    }
    run_result r = extract();
    EXPECT_EQ(r.err, "");
    auto t = tree();
    EXPECT_EQ(t.size(), 10U);
    for (uint32_t i = 257; i < id; i++)
        EXPECT_EQ(t[numbered("./t", i) + "/probe"].type, 'd');
}

TEST_P(Objects, ParentWithoutAPathRefusesTheHeader)
{
    add_dir(img, 257, ROOT, "keep");
    // None of these ids has had a header, so none has a path. They lie on both sides of the
    // table's end: 9999 is its last index and 10000 the first id beyond it.
    for (uint32_t parent : {0U, 2U, 500U, 9999U, 10000U, 0xFFFFFFFFU})
        add_dir(img, 257, parent, "moved"); // refused: 257 stays ./keep
    add_dir(img, 258, 257, "c");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names(), (std::vector<std::string>{"./keep", "./keep/c"}));
}

TEST_P(Objects, EveryObjectIdIsUsable)
{
    // Ids at and above the table's 10000 entries behave as any other.
    const uint32_t ids[] = {0, 2, 9999, 10000, 10001, 65536, 123456789, 0xFFFFFFFE, 0xFFFFFFFF};
    for (uint32_t id : ids) {
        std::string n = std::to_string(id);
        add_dir(img, id, ROOT, "d" + n);
        // Changing only the upper 16 bits gives each id three more that clash with none of the
        // others. They are all above 10000, so a parent inside the table also gets children kept
        // outside it. For id 2 the file is 0x5A5A0002, and the hard link must name that same
        // value.
        add_file(img, id ^ 0x5A5A0000U, id, "f", 0644, n);
        add_hardlink(img, id ^ 0x00A50000U, ROOT, "h" + n, id ^ 0x5A5A0000U);
        add_symlink(img, id ^ 0x0F0F0000U, id, "s", n);
    }
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    EXPECT_EQ(t.size(), std::size(ids) * 4);
    for (uint32_t id : ids) {
        std::string n = std::to_string(id);
        EXPECT_EQ(t["./d" + n + "/f"].content, n);
        EXPECT_EQ(t["./h" + n].ino, t["./d" + n + "/f"].ino);
        EXPECT_EQ(t["./d" + n + "/s"].content, n);
    }
}

TEST_P(Objects, ManyLargeIdsAndRepeats)
{
    // Enough ids above the table to make the side table grow several times,
    // each repeated so that replaced entries are released.
    for (uint32_t round = 0; round < 2; round++)
        for (uint32_t i = 0; i < 600; i++)
            add_dir(img, 20000 + i * 7919, ROOT, numbered(numbered("r", round) + "-", i));
    // None of the ids 1000000 to 1000599 is one of the parents' ids, which step from 994037 to
    // 1001956 there, so no parent loses its entry.
    for (uint32_t i = 0; i < 600; i++)
        add_dir(img, 1000000 + i, 20000 + i * 7919, "c");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    // 600 directories from each round and 600 children. The second round moved each id to its new
    // name, so the children are all below r1.
    EXPECT_EQ(t.size(), 1800U);
    EXPECT_EQ(t["./r1-599/c"].type, 'd');
    EXPECT_EQ(t.count("./r0-599/c"), 0U);
}

TEST_P(Objects, HeaderForTheRootIsLikeAnyOther)
{
    add_dir(img, ROOT, ROOT, ""); // refused: the root stays "."
    add_dir(img, 257, ROOT, "top");
    // A valid name moves the root's entry as it would any other: 258 lands in ./newroot, while
    // 257, read before, stays at the top.
    add_dir(img, ROOT, ROOT, "newroot");
    add_dir(img, 258, ROOT, "below");
    run_result r = extract();
    EXPECT_EQ(names(), (std::vector<std::string>{"./newroot", "./newroot/below", "./top"}));
}

TEST_P(Objects, FailedPathAllocationIsReportedAndTheWalkGoesOn)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    // No memory for the entry of a 255-byte name: reported once, its child
    // then has no parent, and the objects after it are made.
    add_dir(img, 257, ROOT, "short");
    add_dir(img, 258, ROOT, std::string(255, 'c'));
    add_dir(img, 259, 258, "child");
    add_file(img, 260, ROOT, "after", 0644, "still here");
    run_result r = extract({.preload = NANDPEEL_FAIL_ALLOC});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "end of image\n");
    // The exact text shows that the failure is reported once, and that the child, refused for want
    // of a parent, adds no message.
    EXPECT_EQ(r.err, "malloc full path name\n: Cannot allocate memory\n");
    // The long name is missing as well: without an entry its directory is not created.
    EXPECT_EQ(names(), (std::vector<std::string>{"./after", "./short"}));
    EXPECT_EQ(read_file(box.work + "/after"), "still here");
}
