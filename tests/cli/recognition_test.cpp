// Without -g the geometry is found from the image's records: the real images
// and built images of every listed geometry are recognised and extract as the
// fixed programs extract them, or where none serves the geometry, as the tree
// the image describes. What fits no geometry, or two, is refused.
#include "program.h"

#include <random>

#include "double_fit.h"

using namespace testimg;

namespace e2e
{
namespace
{

TEST_F(Program, RealImagesExtractAsTheFixedProgramsExtractThem)
{
    const std::string fixed_dir = box.root + "/fixed";
    for (const fixed_program &fixed : fixed_programs()) {
        SCOPED_TRACE(fixed.name);
        empty_work();
        remove_tree(fixed_dir);
        ASSERT_EQ(mkdir(fixed_dir.c_str(), 0755), 0);
        run_program(fixed.path, {real_image(fixed.name)}, fixed_dir);
        run_result r = run({real_image(fixed.name)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nandpeel: 111 objects made, 0 passed over\n");
        tree_map want = read_tree(fixed_dir);
        EXPECT_EQ(want.size(), 111U);
        EXPECT_TRUE(same_tree(want, tree()));
    }
    remove_tree(fixed_dir);
}

TEST_F(Program, BuiltImagesOfEveryListedGeometryAreRecognised)
{
    const testimg::geometry geometries[] = {{2048, 64},  {4096, 128}, {4096, 224}, {8192, 448},
                                            {8192, 640}, {2032, 16},  {512, 16}};
    const mode_t mask = 027;
    uint32_t seed = 30;
    for (const testimg::geometry &g : geometries) {
        const std::string name = std::to_string(g.chunk) + "+" + std::to_string(g.spare);
        SCOPED_TRACE(name);
        image img = make_image(g);
        const std::vector<entry> want = random_tree(seed++, 120, 3 * g.chunk + 5);
        add_tree(img, want);
        empty_work();
        run_result r = extract(img, {}, {.umask = mask});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "nandpeel: 120 objects made, 0 passed over\n");
        EXPECT_TRUE(tree_is(tree(), want, mask));
        for (const fixed_program &fixed : fixed_programs()) {
            if (fixed.geo.chunk != g.chunk || fixed.geo.spare != g.spare)
                continue;
            const std::string fixed_dir = box.root + "/fixed";
            ASSERT_EQ(mkdir(fixed_dir.c_str(), 0755), 0);
            run_program(fixed.path, {box.image}, fixed_dir, {.umask = mask});
            EXPECT_TRUE(same_tree(read_tree(fixed_dir), tree()));
            remove_tree(fixed_dir);
        }
        run_result info = run({"--info", box.image});
        EXPECT_EQ(info.out.substr(0, info.out.find('\n')),
                  "geometry: " + name + " (found from the image's records)");
    }
}

TEST_F(Program, ImageAQuarterOfWhoseRecordsContradictIsRecognisedFromAPipe)
{
    // Thirty files of one data record, and records of noise between them:
    // 20 of 80 written records contradict 2048+64, as many as the share
    // allows, and 21 of 81 are one too many. From a pipe the prefix alone
    // decides; a file may also be followed from header to header.
    const std::string none =
        "cannot tell the geometry: none of 2048+64, 4096+128, 4096+224, 8192+448, 8192+640, 2032+16, 512+16 "
        "fits; name it with -g CHUNK+SPARE";
    for (uint32_t noise : {20U, 21U}) {
        image img = make_image({2048, 64});
        std::vector<entry> want;
        for (uint32_t i = 0; i < 30; i++) {
            const std::string file = "f" + std::to_string(i), content = "content " + std::to_string(i);
            add_file(img, 300 + i, ROOT, file, 0644, content);
            want.push_back({TYPE_FILE, file, 0644, content, ""});
            if (i < noise)
                add_raw(img, std::string(2112, 'z'));
        }
        ASSERT_TRUE(write_file(box.image, img.bytes));
        for (const bool piped : {true, false}) {
            SCOPED_TRACE(std::to_string(noise) + (piped ? " from a pipe" : " from a file"));
            empty_work();
            run_result r = piped ? run_piped(NANDPEEL, {"-"}, box.work, img.bytes, 4096) : run({box.image});
            if (noise == 20) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "nandpeel: 30 objects made, 0 passed over\n");
                EXPECT_TRUE(tree_is(tree(), want, 022));
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(messages(r.err), std::vector<std::string>{none});
                EXPECT_TRUE(tree().empty());
            }
        }
    }
}

TEST_F(Program, ImageThatStartsWithAFileLargerThanWhatDetectionLooksAt)
{
    // The first MiB holds one header, the big file's; its content, of no
    // whole number of records, leads to the next header.
    std::string big((1U << 20) + 1000, '\0');
    std::mt19937 rng(7);
    for (char &c : big)
        c = static_cast<char>(rng());
    const testimg::geometry geometries[] = {{2048, 64},  {4096, 128}, {4096, 224}, {8192, 448},
                                            {8192, 640}, {2032, 16},  {512, 16}};
    for (const testimg::geometry &g : geometries) {
        const std::string name = std::to_string(g.chunk) + "+" + std::to_string(g.spare);
        SCOPED_TRACE(name);
        std::vector<entry> want = {{TYPE_FILE, "big", 0640, big, ""}};
        for (const entry &e : random_tree(50, 30, 2 * g.chunk + 3))
            want.push_back(e);
        image img = make_image(g);
        add_tree(img, want);
        empty_work();
        run_result r = extract(img);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "nandpeel: 31 objects made, 0 passed over\n");
        EXPECT_TRUE(tree_is(tree(), want, 022));
        run_result info = run({"--info", box.image});
        EXPECT_EQ(info.out.substr(0, info.out.find('\n')),
                  "geometry: " + name + " (found from the image's records)");
    }
}

TEST_F(Program, ImagesThatFitNoGeometryOrTwoAreRefused)
{
    std::string noise(300000, '\0');
    std::mt19937 rng(8);
    for (char &c : noise)
        c = static_cast<char>(rng());
    const std::string none =
        "cannot tell the geometry: none of 2048+64, 4096+128, 4096+224, 8192+448, 8192+640, 2032+16, 512+16 "
        "fits; name it with -g CHUNK+SPARE";
    const std::string two = "cannot tell the geometry: both 2048+64 and 4096+128 fit; name one with -g";
    struct refused_case {
        const char *name;
        std::string bytes;
        const std::string &message;
    };
    const refused_case cases[] = {
        {"empty", "", none},
        {"random bytes", noise, none},
        {"made to fit two", double_fit_image().bytes, two},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, c.bytes));
        for (const std::vector<std::string> &mode :
             {std::vector<std::string>{}, {"-l"}, {"-l", "-v"}, {"--info"}, {"--cat", "n300"}}) {
            std::vector<std::string> args = mode;
            args.push_back(box.image);
            run_result r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
            EXPECT_TRUE(tree().empty());
        }
    }
    // Naming the geometry settles it.
    run_result r = run({"-g", "2k", box.image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree().size(), 40U);
}

} // namespace
} // namespace e2e
