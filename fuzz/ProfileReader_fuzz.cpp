// Feeds bytes to the INI profile reader (UTF-16LE/BE, UTF-8, with or without byte-order mark)
// and reads every section and key back with small and large buffers.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "app/ProfileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const ProfileReader reader = ProfileReader::FromBytes(bytes);
    for (const QString& section : reader.Sections()) {
        for (const QString& key : reader.Keys(section)) {
            for (const int buffer : {-1, 0, 1, 2, 3, 128, 100000}) {
                const QString value = reader.GetString(section, key, QStringLiteral("d"), buffer);
                if (value.size() > (buffer > 0 ? buffer - 1 : 0) &&
                    !(buffer <= 0 && value.isEmpty())) {
                    __builtin_trap();  // a value never exceeds its buffer
                }
            }
            reader.GetInt(section, key, -7);
            reader.HasKey(section, key);
        }
    }
    return 0;
}
