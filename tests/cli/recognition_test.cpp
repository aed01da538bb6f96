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

std::string random_bytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    std::mt19937 rng(seed);
    for (char &c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

TEST_F(Program, ImagesThatFitNoGeometryOrTwoAreRefused)
{
    const std::string noise = random_bytes(300000, 8);
    // Every other record noise: the headers are there, the agreement is not.
    image damaged = make_image({2048, 64});
    add_tree(damaged, random_tree(9, 100, 3000));
    for (size_t at = 0; at + 2112 <= damaged.bytes.size(); at += 2 * 2112)
        damaged.bytes.replace(at, 2112, random_bytes(2112, static_cast<uint32_t>(at)));
    image one_dir_4k = make_image({4096, 128});
    add_dir(one_dir_4k, 257, ROOT, "only");
    pad_to_block(one_dir_4k);
    const std::string none =
        "cannot tell the geometry: none of 2048+64, 4096+128, 4096+224, 8192+448, 8192+640, 2032+16, 512+16 "
        "fits; name it with -g CHUNK+SPARE";
    const std::string two = "cannot tell the geometry: both 2048+64 and 4096+128 fit; name one with -g";
    struct refused_case {
        const char *name;
        std::string bytes;
        std::string message;
    };
    const refused_case cases[] = {
        {"empty", "", "cannot tell the geometry: the image is empty"},
        {"shorter than one record", std::string(527, '\0'),
         "cannot tell the geometry: the image is shorter than one record"},
        {"erased", std::string(1U << 20, '\xFF'), "cannot tell the geometry: the image is all erased"},
        {"random bytes", noise,
         "cannot tell the geometry: no object header in the image; name it with -g CHUNK+SPARE"},
        {"every other record noise", damaged.bytes, none},
        {"made to fit two", double_fit_image().bytes, two},
        {"one header, read alike at both spares of its chunk", one_dir_4k.bytes,
         "cannot tell the geometry: both 4096+128 and 4096+224 fit; name one with -g"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, c.bytes));
        for (const std::vector<std::string> &mode :
             {std::vector<std::string>{}, {"-l"}, {"-l", "-v"}, {"--info"}, {"--cat", "n300"}}) {
            for (bool piped : {false, true}) {
                SCOPED_TRACE(piped ? "from a pipe" : "from a file");
                std::vector<std::string> args = mode;
                args.push_back(piped ? "-" : box.image);
                run_result r = piped ? run_piped(NANDPEEL, args, box.work, c.bytes, 4096) : run(args);
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
                EXPECT_TRUE(tree().empty());
            }
        }
    }
    // Naming the geometry settles it.
    ASSERT_TRUE(write_file(box.image, double_fit_image().bytes));
    run_result r = run({"-g", "2k", box.image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree().size(), 40U);
}

} // namespace
} // namespace e2e
