/*
 * Checks how Intel GPUs are found and given a generation, from a description, from a PCI device
 * id, or from a sysfs tree. The tree tests build a small copy of the class/drm directories under
 * the temporary directory and pass its root to the functions, so the machine's own GPU plays no
 * part. Each test removes its tree before it starts and again at its end. An answer of -1 stands
 * for no usable GPU or generation throughout.
 */
#include "hwdecode/GpuDetection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace hwdecode;
namespace fs = std::filesystem;

// The generation is the leading figure of the model number: 4600 gives 4 and 520 gives 5. The
// number 1000 gives 10 and not 1.
TEST(GpuDetection, GenerationFromDescription) {
    const struct {
        const char* description;
        int generation;
    } cases[] = {
        {"Intel(R) HD Graphics 4600", 4},
        {"Intel(R) HD Graphics 520", 5},
        {"Intel(R) HD Graphics 630", 6},
        {"Intel(R) UHD Graphics 1000", 10},
        {"Intel(R)  HD Graphics 530", 5},  // two spaces: an empty word, skipped
        {"Intel(R) HD Graphics", -1},
        {"Intel(R) HD Graphics 8", -1},  // a number of 10 or less answers -1
        {"", -1},
        {"Graphics 630M", 6},  // figures stop at the first other character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GenerationFromDescription(c.description), c.generation) << c.description;
    }
}

// There is one piece more than there are separators, so an empty text gives one empty piece and a
// separator at the end adds an empty piece after it. Callers have to skip those themselves.
TEST(GpuDetection, SplitWordsKeepsEmptyPieces) {
    EXPECT_EQ(SplitWords("a  b", ' '), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitWords("", ' '), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitWords("a ", ' '), (std::vector<std::string>{"a", ""}));
}

// An id must give the same generation as its model's description: 0x0412 is the HD Graphics 4600,
// and both ways answer 4. Ids that are not known give -1.
TEST(GpuDetection, GenerationFromDeviceIdOnTheSameScale) {
    const struct {
        unsigned id;
        int generation;
    } cases[] = {
        {0x0412, 4},  // HD Graphics 4600
        {0x1916, 5},  // HD Graphics 520
        {0x5912, 6},  // HD Graphics 630
        {0x3E92, 6},  // UHD Graphics 630
        {0x9A49, 7},  // Iris Xe: newer than the model-number scale
        {0x0000, -1}, {0x1234, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GenerationFromDeviceId(c.id), c.generation) << std::hex << c.id;
    }
}

namespace {

// Lays out a node as sysfs does, with each id as text on a line of its own. The streams are
// temporaries, closed at the end of their statements, so the files are complete before anything
// reads them.
void WriteNode(const fs::path& root, const std::string& name, const std::string& vendor,
               const std::string& device) {
    const fs::path dir = root / "class" / "drm" / name / "device";
    fs::create_directories(dir);
    std::ofstream(dir / "vendor") << vendor << "\n";
    std::ofstream(dir / "device") << device << "\n";
}

}  // namespace

TEST(GpuDetection, FakeSysfsTreeWithTwoIntelNodes) {
    // The process id in the name keeps test processes running side by side out of each other's
    // trees.
    const fs::path root = fs::temp_directory_path() / ("tarv-sysfs-" + std::to_string(getpid()));
    fs::remove_all(root);
    WriteNode(root, "renderD128", "0x8086", "0x0412");         // first Intel: HD 4600
    WriteNode(root, "renderD129", "0x10de", "0x1c82");         // another vendor
    WriteNode(root, "renderD130", "0x8086", "0x5912");         // second Intel: HD 630
    fs::create_directories(root / "class" / "drm" / "card0");  // not a render node
    // It has the right prefix but no number, so it must not be listed: five entries give three
    // nodes.
    fs::create_directories(root / "class" / "drm" / "renderDx");

    // A directory gives its entries in no fixed order, yet the checks below need the nodes by
    // rising number.
    const std::vector<RenderNode> nodes = ListRenderNodes(root.string());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].minor, 128);
    EXPECT_EQ(nodes[1].vendor, 0x10deu);
    EXPECT_EQ(IntelAdapterIndex(root.string()), 2);   // the highest index among all nodes
    EXPECT_EQ(IntelGpuGeneration(root.string()), 4);  // from the first Intel node
    fs::remove_all(root);
}

// The Media SDK numbers only the Intel nodes. Whatever the adapter number, the node opened and
// the generation read are the same node's, also when another vendor's node comes first.
TEST(GpuDetection, DeviceAndGenerationOfAnAdapterComeFromOneNode) {
    struct Node {
        const char* name;
        const char* vendor;
        const char* device;
    };
    const struct {
        const char* tree;
        std::vector<Node> nodes;
        // Counted from 0 among the Intel nodes only; -1 means unknown and takes the first Intel
        // node.
        int adapter;
        // Empty when no Intel node has that adapter number.
        const char* path;
        int generation;
    } cases[] = {
        {"other vendor first",
         {{"renderD128", "0x10de", "0x1c82"}, {"renderD129", "0x8086", "0x5912"}},
         0,
         "/dev/dri/renderD129",
         6},
        {"other vendor first, unknown adapter",
         {{"renderD128", "0x10de", "0x1c82"}, {"renderD129", "0x8086", "0x5912"}},
         -1,
         "/dev/dri/renderD129",
         6},
        {"other vendor first, no second Intel",
         {{"renderD128", "0x10de", "0x1c82"}, {"renderD129", "0x8086", "0x5912"}},
         1,
         "",
         -1},
        {"two Intel, first",
         {{"renderD128", "0x8086", "0x0412"}, {"renderD129", "0x8086", "0x5912"}},
         0,
         "/dev/dri/renderD128",
         4},
        {"two Intel, second",
         {{"renderD128", "0x8086", "0x0412"}, {"renderD129", "0x8086", "0x5912"}},
         1,
         "/dev/dri/renderD129",
         6},
        {"two Intel around another vendor",
         {{"renderD128", "0x8086", "0x5912"},
          {"renderD129", "0x1002", "0x67df"},
          {"renderD130", "0x8086", "0x0412"}},
         1,
         "/dev/dri/renderD130",
         4},
        {"no Intel", {{"renderD128", "0x10de", "0x1c82"}}, 0, "", -1},
    };
    for (const auto& c : cases) {
        const fs::path root =
            fs::temp_directory_path() / ("tarv-sysfs-one-" + std::to_string(getpid()));
        // The cases share one directory name, so the nodes of the case before must be gone first.
        fs::remove_all(root);
        for (const Node& node : c.nodes) {
            WriteNode(root, node.name, node.vendor, node.device);
        }
        // In the case with another vendor in the middle, adapter 1 skips renderD129 and is
        // renderD130, with generation 4 from 0x0412.
        EXPECT_EQ(RenderNodeDevicePath(c.adapter, root.string()), c.path) << c.tree;
        EXPECT_EQ(IntelGpuGenerationOfAdapter(c.adapter, root.string()), c.generation) << c.tree;
        const std::optional<RenderNode> node = IntelRenderNode(c.adapter, root.string());
        // An empty expected path stands for no node, so its first character says whether one
        // should be found.
        EXPECT_EQ(node.has_value(), *c.path != '\0') << c.tree;
        if (node) {
            EXPECT_EQ("/dev/dri/renderD" + std::to_string(node->minor), c.path) << c.tree;
            EXPECT_EQ(GenerationFromDeviceId(node->device), c.generation) << c.tree;
        }
        fs::remove_all(root);
    }
}

TEST(GpuDetection, NoTreeOrUnreadableIdsMeanNoIntelGpu) {
    const fs::path root = fs::temp_directory_path() / ("tarv-sysfs-b-" + std::to_string(getpid()));
    fs::remove_all(root);
    // The directory does not exist at this point, which must give an answer and not an exception.
    EXPECT_EQ(IntelAdapterIndex(root.string()), -1);
    EXPECT_EQ(IntelGpuGeneration(root.string()), -1);
    // The device id would give generation 4, so only the unreadable vendor keeps this node from
    // counting.
    WriteNode(root, "renderD128", "garbage", "0x0412");
    // Starts like Intel's id, so a reader that stopped after four figures would wrongly take it.
    WriteNode(root, "renderD129", "0x8086123456789", "0x0412");  // longer than an id
    EXPECT_EQ(IntelAdapterIndex(root.string()), -1);
    fs::remove_all(root);
}
