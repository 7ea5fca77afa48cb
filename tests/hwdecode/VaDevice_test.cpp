/*
 * Checks what VaDevice answers when it has no render node to open or no window to draw in, so no
 * GPU is needed. The first test points the device at a small sysfs tree built in the temporary
 * directory and expects a refusal for each way of not finding a node. The second skips Init and
 * checks the calls made without a window.
 */
#include "hwdecode/VaDevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hwdecode/GpuDetection.h"

using namespace hwdecode;
namespace fs = std::filesystem;

// Without a render node that opens, the device refuses to start and hands out no display.
TEST(VaDevice, WithoutARenderNodeTheDeviceFails) {
    // The process id keeps test runs going on at the same time out of each other's tree.
    const fs::path root = fs::temp_directory_path() / ("tarv-vadev-" + std::to_string(getpid()));
    fs::remove_all(root);
    // An Intel node whose device file does not exist on this machine.
    const fs::path dir = root / "class" / "drm" / "renderD250" / "device";
    fs::create_directories(dir);
    std::ofstream(dir / "vendor") << "0x8086\n";
    std::ofstream(dir / "device") << "0x1916\n";
    const struct {
        const char* name;
        std::string sysfsRoot;
        int adapter;
    } cases[] = {
        {"no sysfs tree", (root / "missing").string(), 0},
        {"an adapter beyond the nodes", root.string(), 3},
        {"a node that does not open", root.string(), 0},
    };
    for (const auto& c : cases) {
        // Where the machine really has this node, opening it could succeed, so the row is skipped.
        if (std::string(c.name) == "a node that does not open" &&
            fs::exists("/dev/dri/renderD250")) {
            continue;
        }
        VaDevice device(c.sysfsRoot);
        EXPECT_EQ(device.Init(0, 0, c.adapter), MFX_ERR_DEVICE_FAILED) << c.name;
        mfxHDL handle = nullptr;
        EXPECT_EQ(device.GetHandle(MFX_HANDLE_VA_DISPLAY, &handle), MFX_ERR_UNSUPPORTED) << c.name;
        EXPECT_EQ(handle, nullptr) << c.name;
        EXPECT_FALSE(device.WindowHasArea()) << c.name;  // no window either
    }
    fs::remove_all(root);
}

TEST(VaDevice, NothingToPresentWithoutAWindow) {
    VaDevice device("/nonexistent");
    mfxFrameSurface1 surface{};
    mfxFrameAllocator allocator{};
    EXPECT_EQ(device.RenderFrame(nullptr, &allocator), MFX_ERR_NULL_PTR);
    // The allocator's callbacks are all null here, so this also shows that RenderFrame returns
    // before it calls one.
    EXPECT_EQ(device.RenderFrame(&surface, &allocator), MFX_ERR_NONE);
    EXPECT_EQ(device.SetHandle(kDeviceWindowHandle + 1, 5), MFX_ERR_UNSUPPORTED);
}
