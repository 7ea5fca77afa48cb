/*
 * Finds Intel GPUs by reading the DRM render nodes under a sysfs root and turns their PCI device
 * ids into a generation number. ListRenderNodes scans the directory and sorts by minor number; the
 * adapter lookups build on that order, and each call scans again, with nothing cached.
 * IntelRenderNode picks the node from which the generation and the /dev/dri path are derived.
 * GenerationFromDescription is a separate route that works from a model name alone. Failures show
 * up as -1, an empty string or an empty optional.
 */
#include "hwdecode/GpuDetection.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace hwdecode {
namespace {

// Reads a sysfs id such as "0x8086\n"; 0 when the file is missing or holds no number.
unsigned ReadHexId(const std::string& path) {
    // The "e" flag sets close-on-exec, so a child process does not inherit the descriptor.
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return 0;
    }
    char text[32] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    // Base 16 accepts the "0x" prefix and stops at the newline, so "0x8086\n" gives 0x8086.
    const unsigned long value = std::strtoul(text, &end, 16);
    // Rejects text without digits, overflow, and anything wider than a 16-bit PCI id.
    if (end == text || errno != 0 || value > 0xFFFF) {
        return 0;
    }
    return static_cast<unsigned>(value);
}

// "renderD128" gives 128; -1 for any other name.
int RenderMinor(const char* name) {
    static constexpr char kPrefix[] = "renderD";
    const size_t prefix = sizeof kPrefix - 1;
    if (std::string_view(name).substr(0, prefix) != kPrefix) {
        return -1;
    }
    const char* digits = name + prefix;
    if (*digits == '\0') {
        return -1;
    }
    int value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        // The bound is tested before the multiplication, so value stays at or below 1000009 and
        // cannot overflow an int.
        if (*p < '0' || *p > '9' || value > 100000) {
            return -1;
        }
        value = value * 10 + (*p - '0');
    }
    return value;
}

}  // namespace

std::vector<RenderNode> ListRenderNodes(const std::string& sysfsRoot) {
    std::vector<RenderNode> nodes;
    const std::string drm = sysfsRoot + "/class/drm";
    DIR* dir = opendir(drm.c_str());
    if (dir == nullptr) {
        return nodes;
    }
    // A bound on what a directory listing may add: far more render nodes than any machine has.
    constexpr size_t kMaxNodes = 256;
    while (const dirent* entry = readdir(dir)) {
        const int minor = RenderMinor(entry->d_name);
        // Skips entries such as "card0"; once the limit is reached, the remaining entries are read
        // but ignored.
        if (minor < 0 || nodes.size() >= kMaxNodes) {
            continue;
        }
        RenderNode node;
        node.minor = minor;
        node.path = drm + "/" + entry->d_name;
        node.vendor = ReadHexId(node.path + "/device/vendor");
        node.device = ReadHexId(node.path + "/device/device");
        nodes.push_back(std::move(node));
    }
    closedir(dir);
    // readdir promises no order; sorting makes adapter indices follow the minor numbers.
    std::sort(nodes.begin(), nodes.end(),
              [](const RenderNode& a, const RenderNode& b) { return a.minor < b.minor; });
    return nodes;
}

int IntelAdapterIndex(const std::string& sysfsRoot) {
    const std::vector<RenderNode> nodes = ListRenderNodes(sysfsRoot);
    // Runs from the end, so with several Intel nodes the highest index wins. The index counts
    // nodes of every vendor, whereas IntelRenderNode counts Intel nodes only: for Intel, other,
    // Intel this returns 2, while the last node is adapter 1 there.
    for (size_t i = nodes.size(); i-- > 0;) {
        if (nodes[i].vendor == kIntelVendor) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int IntelGpuGeneration(const std::string& sysfsRoot) {
    return IntelGpuGenerationOfAdapter(0, sysfsRoot);
}

std::optional<RenderNode> IntelRenderNode(int adapter, const std::string& sysfsRoot) {
    int intel = 0;
    // A negative adapter means the first Intel node.
    const int wanted = adapter < 0 ? 0 : adapter;
    for (RenderNode& node : ListRenderNodes(sysfsRoot)) {
        if (node.vendor != kIntelVendor) {
            continue;
        }
        if (intel == wanted) {
            return std::move(node);
        }
        ++intel;
    }
    return std::nullopt;
}

int IntelGpuGenerationOfAdapter(int adapter, const std::string& sysfsRoot) {
    const std::optional<RenderNode> node = IntelRenderNode(adapter, sysfsRoot);
    // -1 stands for both a missing node and a device id outside the table.
    return node ? GenerationFromDeviceId(node->device) : -1;
}

std::string RenderNodeDevicePath(int adapter, const std::string& sysfsRoot) {
    const std::optional<RenderNode> node = IntelRenderNode(adapter, sysfsRoot);
    return node ? "/dev/dri/renderD" + std::to_string(node->minor) : std::string();
}

int GenerationFromDeviceId(unsigned id) {
    // Device ids grouped by family, each family on the model-number scale of its parts
    // (HD Graphics 2000/3000, 2500/4000, 4x00, 5x00/6x00, 5x0, 6x0; newer families above).
    struct Range {
        unsigned mask;
        unsigned value;
        int generation;
    };
    static constexpr Range kFamilies[] = {
        {0xFFF0, 0x0100, 3}, {0xFFF0, 0x0110, 3}, {0xFFF0, 0x0120, 3},  // Sandy Bridge
        {0xFFF0, 0x0150, 4}, {0xFFF0, 0x0160, 4},                       // Ivy Bridge
        {0xFF00, 0x0400, 4}, {0xFF00, 0x0A00, 4}, {0xFF00, 0x0C00, 4},  // Haswell
        {0xFF00, 0x0D00, 4}, {0xFF00, 0x0F00, 4},                       // Haswell, Bay Trail
        {0xFF00, 0x2200, 4},                                            // Braswell (HD 400)
        {0xFF00, 0x1600, 5},                                            // Broadwell
        {0xFF00, 0x1900, 5},                                            // Skylake
        {0xFFF0, 0x5A80, 5},                                            // Apollo Lake
        {0xFF00, 0x5900, 6}, {0xFF00, 0x3E00, 6}, {0xFF00, 0x8700, 6},  // Kaby/Coffee Lake
        {0xFF00, 0x9B00, 6}, {0xFFF0, 0x3180, 6},                       // Comet/Gemini Lake
        {0xFF00, 0x8A00, 7}, {0xFF00, 0x4500, 7}, {0xFF00, 0x4E00, 7},  // Ice, Elkhart, Jasper
        {0xFF00, 0x9A00, 7}, {0xFF00, 0x4C00, 7}, {0xFF00, 0x4600, 7},  // Tiger, Rocket, Alder
        {0xFF00, 0x4900, 7}, {0xFF00, 0x5600, 7}, {0xFF00, 0xA700, 7},  // DG1, DG2, Raptor
    };
    for (const Range& range : kFamilies) {
        // For 0x5916, masking with 0xFF00 gives 0x5900, hence 6. No id fits two rows, so their
        // order is free. An id of 0, as left by an unreadable file, matches none.
        if ((id & range.mask) == range.value) {
            return range.generation;
        }
    }
    return -1;
}

int GenerationFromDescription(const std::string& description) {
    for (const std::string& word : SplitWords(description, ' ')) {
        // Leading figures only, as a base-10 conversion that stops at the first other character.
        long value = 0;
        size_t i = 0;
        while (i < word.size() && word[i] >= '0' && word[i] <= '9' && value < 100000000) {
            value = value * 10 + (word[i] - '0');
            ++i;
        }
        // Words without leading figures, including the empty ones from doubled spaces, are passed
        // over.
        if (value <= 0) {
            continue;
        }
        // A number from 1 to 10 ends the search; later words are not tried.
        if (value <= 10) {
            return -1;
        }
        // Reduces a model number to its leading figure: 4600, 460, 46, 4. The loop stops at 10, so
        // 1000 gives 10.
        while (value > 10) {
            value /= 10;
        }
        return static_cast<int>(value);
    }
    return -1;
}

std::vector<std::string> SplitWords(const std::string& text, char separator) {
    std::vector<std::string> words;
    // The added separator closes the last word, so the loop needs no special case for it. Empty
    // text yields one empty word.
    const std::string joined = text + separator;
    size_t start = 0;
    for (size_t p = joined.find(separator); p != std::string::npos;
         p = joined.find(separator, start)) {
        words.push_back(joined.substr(start, p - start));
        start = p + 1;
    }
    return words;
}

}  // namespace hwdecode
