// A recording stand-in for the dewarp library's four functions: every call is logged (with the
// mask and the block of each SetOption) and, unless told otherwise, passed on to the real
// libfisheyesw so that pictures are still made. Failures can be injected.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/CPanorama_VIVOTEK.h"
#include "tests/fisheye/DirectionWorld.h"

struct FisheyeLibraryLog {
    std::vector<std::string> calls;          // "Initial", "SetOption 3F3F", "OneFrame", "Release"
    std::vector<FisheyeOptionBlock> blocks;  // the block of every SetOption, in order
    int initials = 0;
    int failInitialNumber = -1;  // the 0-based Initial call that fails (-1: none)
    bool failOneFrame = false;
    int oneFrames = 0;
    int failOneFrameNumber = -1;  // the 0-based OneFrame call that fails (-1: none)

    void Clear() {
        calls.clear();
        blocks.clear();
    }
    // The blocks of the SetOption calls with this mask.
    std::vector<FisheyeOptionBlock> BlocksWithMask(uint32_t mask) const {
        std::vector<FisheyeOptionBlock> out;
        for (const FisheyeOptionBlock& b : blocks) {
            if (b.mask == mask)
                out.push_back(b);
        }
        return out;
    }
};

inline FisheyeFunctions RecordingLibrary(std::shared_ptr<FisheyeLibraryLog> log) {
    FisheyeFunctions f;
    f.initial = [log](FisheyeHandle* handle, uint32_t code) {
        log->calls.push_back("Initial");
        if (log->initials++ == log->failInitialNumber)
            return -1;
        return Fisheye_Initial(handle, code);
    };
    f.setOption = [log](FisheyeHandle handle, const FisheyeOptionBlock* block) {
        char text[32];
        std::snprintf(text, sizeof text, "SetOption %X", block->mask);
        log->calls.push_back(text);
        log->blocks.push_back(*block);
        return Fisheye_SetOption(handle, block);
    };
    f.oneFrame = [log](FisheyeHandle handle) {
        log->calls.push_back("OneFrame");
        if (log->failOneFrame || log->oneFrames++ == log->failOneFrameNumber)
            return -2;
        return Fisheye_OneFrame(handle);
    };
    f.release = [log](FisheyeHandle* handle) {
        log->calls.push_back("Release");
        return Fisheye_Release(handle);
    };
    return f;
}

// A fisheye picture of the direction-coloured world as the engine hands pictures to the pane:
// bottom-up rows of width x 3 bytes.
inline std::vector<uint8_t> BottomUpWorld(int width, int height) {
    fisheye_test::Picture world = fisheye_test::MakeFisheyeWorld(width, height);
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = world.At(x, y);
            uint8_t* q = &out[(static_cast<size_t>(height - 1 - y) * width + x) * 3];
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    }
    return out;
}

// The direction shown at (x, y), counted from the top, of a bottom-up BGR24 picture.
inline fisheye_test::Dir DirectionAt(const uint8_t* bottomUp, int width, int height, int x, int y) {
    return fisheye_test::Decode(&bottomUp[(static_cast<size_t>(height - 1 - y) * width + x) * 3]);
}
