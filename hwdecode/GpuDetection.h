// Which display adapters are Intel GPUs, and how new the Intel GPU is, read from sysfs.
//
// Adapters are the DRM render nodes /sys/class/drm/renderD<n>, in the order of n. Two numberings
// meet here: IntelAdapterIndex counts every render node (as a display-adapter list would), while
// the Media SDK's adapter numbers (HARDWARE..HARDWARE4, see AdapterNumberForSession) count only
// the Intel nodes, as its dispatcher does. The device the SDK decodes on and the generation the
// decoder judges it by are both taken from IntelRenderNode, so they always describe one node.
// The generation number is on the scale of Intel's model numbers: 4 and below are the parts
// before Skylake (no HEVC decoding), 5 and up are HEVC-capable; -1 is unknown.
// The sysfs root is a parameter, so tests point it at a tree of their own. Files are read with
// a small bound; nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hwdecode {

inline constexpr unsigned kIntelVendor = 0x8086;

struct RenderNode {
    int minor = 0;        // n of renderD<n>
    std::string path;     // the node's directory under the sysfs root
    unsigned vendor = 0;  // PCI vendor id, 0 when unreadable
    unsigned device = 0;  // PCI device id, 0 when unreadable
};

// The render nodes under root + "/class/drm", sorted by minor number.
std::vector<RenderNode> ListRenderNodes(const std::string& sysfsRoot = "/sys");
// The highest adapter index (position in ListRenderNodes) with an Intel vendor id, or -1.
int IntelAdapterIndex(const std::string& sysfsRoot = "/sys");
// The generation number of the first Intel adapter (from its PCI device id), or -1.
int IntelGpuGeneration(const std::string& sysfsRoot = "/sys");
// The Intel render node of a Media SDK adapter number (0 for HARDWARE, 1 for HARDWARE2, ...; a
// negative number, unknown, names the first); none when there is no such node.
std::optional<RenderNode> IntelRenderNode(int adapter, const std::string& sysfsRoot = "/sys");
// The generation number of the Intel node of a Media SDK adapter number, or -1.
int IntelGpuGenerationOfAdapter(int adapter, const std::string& sysfsRoot = "/sys");
// The device path (/dev/dri/renderD<n>) of the Intel node of a Media SDK adapter number, empty
// when there is none.
std::string RenderNodeDevicePath(int adapter, const std::string& sysfsRoot = "/sys");

// The generation number of an Intel PCI device id, or -1 when the id is not known.
int GenerationFromDeviceId(unsigned deviceId);
// The generation number from an adapter description: the first word whose leading figures give
// a positive number, divided by 10 until it is 10 or less (a number of 1..10 itself gives -1);
// -1 when no word gives one.
int GenerationFromDescription(const std::string& description);
// The pieces of text between separators, in order, empty pieces included.
std::vector<std::string> SplitWords(const std::string& text, char separator);

}  // namespace hwdecode
