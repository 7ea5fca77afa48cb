/*
 * Turns a playlist, a text of sections and keys, into channel records with their file names and
 * event ranges. LoadPlaylistFile reads the whole file, empties or creates the temporary folder,
 * writes a copy there whose form depends on the first two bytes, and passes the bytes read back
 * from that copy to ReadPlaylistContent. Counts found in the text are bounded before they size a
 * list or drive a loop. Separate helpers derive the display and file texts of a camera entry and
 * the message for a load result.
 */
#include "app/PlaylistFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <climits>

#include "app/ProfileReader.h"
#include "app/RecordingNameTimes.h"

namespace {

// Longest values the loader takes, in UTF-16 units: a time text fits a 40-unit buffer and a
// name a 260-unit path buffer, each less its terminator.
constexpr int kTimeChars = 39;
constexpr int kNameChars = 259;

// Never leaves half a surrogate pair at the end: with a limit of 259 and a high surrogate as unit
// 259, 258 units are kept.
QString CutTo(const QString& text, qsizetype limit) {
    if (limit <= 0)
        return QString();
    if (text.size() <= limit)
        return text;
    qsizetype n = limit;
    if (n > 0 && text[n - 1].isHighSurrogate())
        --n;
    return text.left(n);
}

// Leading blanks, an optional sign, decimal figures up to the first other character;
// saturated to the 32-bit range.
int32_t ReadDecimal32(QStringView v) {
    qsizetype i = 0;
    while (i < v.size() && (v[i] == u' ' || v[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) {
        negative = v[i] == u'-';
        ++i;
    }
    long long n = 0;
    // The cap at 2^32 in each step keeps the next multiplication inside 64 bits, yet lies beyond
    // the 32-bit range, so the final clamp still saturates. "12ab" gives 12, and a text without
    // figures gives 0.
    for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i)
        n = std::min<long long>(n * 10 + (v[i].unicode() - u'0'), 1LL << 32);
    if (negative)
        n = -n;
    return static_cast<int32_t>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

// QHash::insert replaces; keep the first.
template <typename Map, typename K, typename V>
void InsertFirst(Map& map, const K& key, V value) {
    if (!map.contains(key))
        map.insert(key, value);
}

// One section's keys, looked up without regard to case; the first of equal keys wins.
class SectionKeys {
  public:
    // The map holds pointers to the entries' values, so the profile must outlive this object. A
    // null section is allowed: lookups then give empty texts and 0, and Count is 0.
    explicit SectionKeys(const ProfileReader::Section* s) {
        if (s == nullptr)
            return;
        count_ = static_cast<int>(std::min<size_t>(s->entries.size(), INT_MAX));
        values_.reserve(count_);
        for (const ProfileReader::Entry& e : s->entries)
            InsertFirst(values_, e.key.toCaseFolded(), &e.value);
    }
    QString Text(const QString& key, int maxChars) const {
        const QString* v = values_.value(key.toCaseFolded(), nullptr);
        return v ? CutTo(*v, maxChars) : QString();
    }
    int Int(const QString& key) const {
        const QString* v = values_.value(key.toCaseFolded(), nullptr);
        return v ? ReadDecimal32(*v) : 0;
    }
    // Entries the section holds: no count in it can name more keys than that.
    int Count() const { return count_; }

  private:
    QHash<QString, const QString*> values_;
    int count_ = 0;
};

// Low byte first after the mark: "AB" becomes FF FE 41 00 42 00. A surrogate pair is written as
// its two units in order.
QByteArray Utf16LeWithMark(const QString& text) {
    QByteArray bytes("\xFF\xFE", 2);
    bytes.reserve(2 + text.size() * 2);
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// With failWhenExists an existing file is left untouched and the call fails; otherwise its content
// is replaced.
bool WriteNewFile(const QString& path, const QByteArray& bytes, bool failWhenExists) {
    QFile f(path);
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | (failWhenExists ? QIODevice::NewOnly : QIODevice::Truncate);
    if (!f.open(mode))
        return false;
    const bool ok = f.write(bytes) == bytes.size();
    f.close();
    // write may only fill a buffer, so the error is checked after close, whose flush can still
    // fail, for instance on a full disk.
    return ok && f.error() == QFileDevice::NoError;
}

}  // namespace

QString PlaylistLoadMessage(PlaylistLoadResult result) {
    switch (result) {
        case PlaylistLoadResult::kLoaded:
            return QString();
        case PlaylistLoadResult::kCannotOpen:
            return QStringLiteral("Return -2");
        case PlaylistLoadResult::kNoCameras:
            return QStringLiteral("Return -3");
        case PlaylistLoadResult::kFolderDenied:
        case PlaylistLoadResult::kNoCopy:
            break;
    }
    return QString::fromUtf8("權限不足");
}

// Exactly three parts are needed: "10;20;3" gives 10, 20, 3, while an empty text or "10;20;3;"
// (four parts) gives 0, 0, -1.
EventRange ParseEventRange(const QString& value) {
    const QList<QStringView> parts = QStringView(value).split(u';');
    if (parts.size() != 3)
        return EventRange{0, 0, -1};
    return EventRange{ReadDecimal32(parts[0]), ReadDecimal32(parts[1]), ReadDecimal32(parts[2])};
}

void EmptyFolder(const QString& folder, bool removeFolder) {
    QDir dir(folder);
    // An empty path must stop here, because QDir takes it as the current directory, whose files
    // would then be deleted.
    if (folder.isEmpty() || !dir.exists())
        return;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);
    if (removeFolder)
        QDir().rmdir(folder);  // only an empty folder goes; a subfolder keeps it
}

// Example with a group: "Srv_1\Srv_Cam@2" has the group part "Srv_1", group text "Srv", camera
// part "Srv_Cam@2" and label "Cam@2"; shown text and file base are both "Cam". Without a
// backslash, "Srv_Cam@2" has no group: the label is the whole name, the shown text "Srv_Cam" and
// the file base "Cam".
CameraEntryTexts DeriveCameraEntryTexts(const QString& entryName) {
    CameraEntryTexts t;
    const qsizetype slash = entryName.indexOf(u'\\');
    t.groupPart = slash >= 0 ? entryName.left(slash) : QString();
    const qsizetype underscore = t.groupPart.lastIndexOf(u'_');
    t.groupText = underscore >= 0 ? t.groupPart.left(underscore) : QString();
    t.cameraPart = slash >= 0 ? entryName.mid(slash + 1) : entryName;
    t.label = t.cameraPart;
    // Takes out each occurrence of the group text with its underscore, not just a leading one.
    if (!t.groupText.isEmpty())
        t.label.remove(t.groupText + u'_');
    const qsizetype at = t.label.lastIndexOf(u'@');
    // The "@" must have something before it, so a label such as "@2" is shown whole instead of
    // becoming empty.
    t.shownText = at >= 1 ? t.label.left(at) : t.label;
    if (!t.groupText.isEmpty()) {
        t.fileBase = t.label;
    } else {
        const qsizetype first = t.cameraPart.indexOf(u'_');
        t.fileBase = first >= 0 ? t.cameraPart.mid(first + 1) : t.cameraPart;
    }
    const qsizetype baseAt = t.fileBase.lastIndexOf(u'@');
    if (baseAt >= 1)
        t.fileBase = t.fileBase.left(baseAt);
    return t;
}

PlaylistLoadResult ReadPlaylistContent(const QByteArray& copyBytes, PlaylistContent* out) {
    *out = PlaylistContent();
    const ProfileReader profile = ProfileReader::FromBytes(copyBytes);
    // Section names are folded for the lookup, and the first of equal names wins, as with the
    // keys.
    QHash<QString, const ProfileReader::Section*> sections;
    for (const ProfileReader::Section& s : profile.AllSections())
        InsertFirst(sections, s.name.toCaseFolded(), &s);
    auto section = [&](const QString& name) {
        return sections.value(name.trimmed().toCaseFolded(), nullptr);
    };

    const SectionKeys info(section(QStringLiteral("RecordingInfo")));
    const int cameras = info.Int(QStringLiteral("CameraNum"));
    // A missing section or key reads as 0, so a text that is no playlist also ends here, before
    // the count sizes the records.
    if (cameras <= 0 || cameras > kMaxCameras)
        return PlaylistLoadResult::kNoCameras;
    out->http = info.Int(QStringLiteral("Http")) != 0;
    ReadRecordingNameStart(info.Text(QStringLiteral("StartTime"), kTimeChars), out->startTime);
    ReadRecordingNameStart(info.Text(QStringLiteral("EndTime"), kTimeChars), out->endTime);

    // One record per counted camera. A camera without a name keeps its empty record, so index i
    // still belongs to CameraName i.
    out->records.resize(static_cast<size_t>(cameras));
    for (int i = 0; i < cameras; ++i) {
        ChannelRecord& r = out->records[static_cast<size_t>(i)];
        r.cameraEntryName = info.Text(QStringLiteral("CameraName%1").arg(i), kNameChars);
        if (r.cameraEntryName.isEmpty())
            continue;
        // The camera's entry name is itself the name of the section that lists its files and
        // events; if there is no such section, both lists stay empty.
        const SectionKeys keys(section(r.cameraEntryName));
        // A section of 12 entries with FileNum=1000000 yields 12 rounds, and a negative count
        // none. A missing FileName key within the count adds an empty text, which keeps the later
        // positions.
        const int files = std::clamp(keys.Int(QStringLiteral("FileNum")), 0, keys.Count());
        r.fileNames.reserve(files);
        for (int j = 0; j < files; ++j)
            r.fileNames << keys.Text(QStringLiteral("FileName%1").arg(j), kNameChars);
        const int ranges = std::clamp(keys.Int(QStringLiteral("InfoNum")), 0, keys.Count());
        r.events.reserve(static_cast<size_t>(ranges));
        // A missing Info key still adds a range, the 0, 0, -1 that ParseEventRange gives for an
        // empty text.
        for (int j = 0; j < ranges; ++j)
            r.events.push_back(
                ParseEventRange(keys.Text(QStringLiteral("Info%1").arg(j), kNameChars)));
    }
    return PlaylistLoadResult::kLoaded;
}

// The content is cleared first, so a load that fails before parsing leaves it empty instead of
// holding the previous playlist.
PlaylistLoadResult LoadPlaylistFile(const QString& path, const QString& tempDir,
                                    PlaylistContent* out) {
    *out = PlaylistContent();
    // Read first: the playlist may itself lie in the folder that is about to be emptied.
    QFile playlist(path);
    if (!playlist.open(QIODevice::ReadOnly) || playlist.size() > kMaxPlaylistBytes)
        return PlaylistLoadResult::kCannotOpen;
    // The size bounds the read (the buffer is not made larger than the file); a file that
    // grows meanwhile is cut one byte past the limit and refused.
    const QByteArray bytes = playlist.read(playlist.size() + 1);
    if (bytes.size() > kMaxPlaylistBytes || playlist.error() != QFileDevice::NoError)
        return PlaylistLoadResult::kCannotOpen;
    playlist.close();

    // An existing folder loses the files directly in it, including earlier copies; its subfolders
    // stay.
    if (QFileInfo(tempDir).isDir()) {
        EmptyFolder(tempDir, false);
    } else if (!QDir().mkpath(tempDir)) {
        return PlaylistLoadResult::kFolderDenied;
    }
    const QString copyPath = QDir(tempDir).filePath(QFileInfo(path).fileName());

    // The copy by the first two bytes; a file shorter than two bytes is text without a mark.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    // Guards the byte tests below, which would otherwise read past the end of a very short file.
    const bool two = bytes.size() >= 2;
    QByteArray copy;
    bool copied = false;
    // 5B 00 is "[" in UTF-16LE, the start of a section line; the mark is put in front so that the
    // copy shows its encoding.
    if (two && b[0] == 0x5B && b[1] == 0x00) {
        copy = QByteArray("\xFF\xFE", 2) + bytes;  // UTF-16LE without its mark
        copied = WriteNewFile(copyPath, copy, false);
    } else if (two && ((b[0] == 0xEF && b[1] == 0xBB) || (b[0] == 0xFF && b[1] == 0xFE) ||
                       (b[0] == 0xFE && b[1] == 0xFF))) {
        copy = bytes;
        // Bytes that carry a mark are copied unchanged, and the copy must be a new file: if one of
        // that name survived the emptying, the load ends with kNoCopy.
        copied = WriteNewFile(copyPath, copy, true);
    } else if (two && b[0] == 0xCE && b[1] == 0xD2) {
        copied = false;  // a text in a legacy code page: not taken
    } else {
        // Text without a mark is read as UTF-8 and stored as UTF-16LE.
        copy = Utf16LeWithMark(QString::fromUtf8(bytes));
        copied = WriteNewFile(copyPath, copy, false);
    }
    if (!copied)
        return PlaylistLoadResult::kNoCopy;

    // Every key comes from the copy.
    QFile copyFile(copyPath);
    if (!copyFile.open(QIODevice::ReadOnly))
        return PlaylistLoadResult::kNoCopy;
    const QByteArray written = copyFile.read(copy.size() + 1);
    return ReadPlaylistContent(written, out);
}
