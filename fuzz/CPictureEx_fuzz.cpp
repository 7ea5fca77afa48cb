// Feeds GIF bytes to the picture control: the block walker (StartParse, GetNextGraphicBlock,
// SkipNextGraphicBlock), then a whole load that splits and decodes every frame.
#include <QApplication>
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/CPictureEx.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(*argc, *argv);
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Other picture formats go to Qt's own decoders, which are not ours to fuzz.
    if (size < 3 || std::memcmp(data, "GIF", 3) != 0) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    CPictureEx picture;
    if (picture.StartParse(bytes)) {
        CPictureEx::GraphicBlock block;
        while (picture.GetNextGraphicBlock(block)) {
            if (block.gif.size() > bytes.size() + 1 + 13 + 768) {
                __builtin_trap();  // a block is never larger than the data it came from
            }
        }
        picture.RewindParse();
        while (picture.SkipNextGraphicBlock()) {
        }
    }
    picture.Load(bytes);
    picture.UnLoad();
    return 0;
}
