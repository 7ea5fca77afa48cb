/*
 * Follows a snapshot from the engine's pixel buffer to the finished file: the name is built, the
 * stored rows become an upright image, text lines are drawn at its top, and the JPEG is written
 * with its CRC-32 appended. The early tests take these steps one by one with hand-made pictures.
 * The write tests observe the folder and force a failure, to show that the final name only ever
 * belongs to a whole file. The last group runs TakeSnapshot as a whole against a fake engine, so
 * the fixture's player handle and the engine's display settings decide what is drawn.
 */
#include "app/SnapshotFile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/CMplayer.h"
#include "media/CTarvPlayerImageData.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tarv::test;

// Fonts and image plugins need a GUI application.
class SnapshotEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // QApplication keeps a reference to argc and uses argv while it lives, so both have to
        // outlast this function.
        static int argc = 1;
        static char name[] = "SnapshotFile_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    // Ends the application before main returns and not during the destruction of static objects,
    // when parts of Qt may already be gone.
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QApplication> app_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SnapshotEnvironment);

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

uint32_t Crc(const std::string& bytes) {
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                          uInt(bytes.size())));
}

uint32_t TrailerOf(const std::string& file) {
    // Needs a file of at least four bytes. The highest byte comes first, so 12 34 56 78 reads as
    // 0x12345678 on any machine.
    const auto* b = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

QStringList FilesIn(const std::string& dir) {
    return QDir(Q(dir)).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

TEST(SnapshotName, Stamp) {
    // Milliseconds are cut to hundredths and never rounded: 345 gives 34, 999 gives 99 without
    // moving on to the next second, and 9 gives 00. The length is 8 + 1 + 4 + 1 + 4 = 18.
    struct Case {
        QDateTime time;
        const char* expected;
    } cases[] = {
        {QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 345)), "20240305-0708-0934"},
        {QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)), "20241231-2359-5999"},
        {QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0, 9)), "20250101-0000-0000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeSnapshotStamp(c.time), c.expected);
    EXPECT_EQ(MakeSnapshotStamp().size(), 18);
}

TEST(SnapshotName, BasePaths) {
    // A missing camera becomes Shot, while a missing server is left out together with its
    // underscore. Slashes, backslashes and control characters each turn into one underscore and
    // dots stay, so "../up" ends as ".._up" and cannot leave the folder. The last character of
    // "c\nd\te\x7f" is replaced too, which gives the double underscore before S.
    struct Case {
        const char* folder;
        QString server;
        QString camera;
        QString prefix;
        const char* expected;
    } cases[] = {
        {"/snap", "", "", "Snapshot_", "/snap/Snapshot_Shot_S"},
        {"/snap", "NVR-1", "Door", "Snapshot_", "/snap/Snapshot_NVR-1_Door_S"},
        {"/snap", "NVR-1", "", "Snapshot_", "/snap/Snapshot_NVR-1_Shot_S"},
        {"/snap", "", "Door", "TDS_Snapshot_", "/snap/TDS_Snapshot_Door_S"},
        {"/snap\\", "N", "C", "Snapshot_", "/snap/Snapshot_N_C_S"},  // folder + "\" from the caller
        {"/snap", "../up", "../../etc/passwd", "Snapshot_",
         "/snap/Snapshot_.._up_.._.._etc_passwd_S"},
        {"/snap", "a\\b", "c\nd\te\x7f", "Snapshot_", "/snap/Snapshot_a_b_c_d_e__S"},
        {"/snap", "", "Caf\u00e9", "Snapshot_", "/snap/Snapshot_Caf\u00e9_S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(SnapshotBasePath(c.folder, c.server, c.camera, "S", c.prefix),
                  QString::fromUtf8(c.expected));
    }
}

TEST(SnapshotName, LongNamesAreCutWithoutSplittingCharacters) {
    const QString camera = QString(60, QChar(0x00E9));  // 2 bytes each in UTF-8
    const QString part = SnapshotNamePart(camera);
    // The limit counts UTF-8 bytes. 60 characters of 2 bytes make 120 and are cut to 50
    // characters, and 30 of 4 bytes are cut to 25. Both fill the 100 bytes exactly.
    EXPECT_EQ(part.toUtf8().size(), 100);
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(30);  // 4 bytes each
    const QString cut = SnapshotNamePart(emoji);
    EXPECT_EQ(cut.toUtf8().size(), 100);
    // In a QString each of these characters is a pair of surrogates, and a cut between the two
    // would leave half a character at the end.
    EXPECT_FALSE(cut.back().isHighSurrogate());
}

// A w x h picture of 3 or 4 bytes a pixel whose pixel (x, row) holds (x, row, 0x80), rows as
// stored (bottom-up: row 0 is the bottom line).
void MakePicture(CTarvPlayerImageRGBData& p, int w, int h, int bits) {
    const int bpp = bits / 8;
    ASSERT_TRUE(p.Reserve(uint32_t(w * h * bpp)));
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) {
            // Rows follow each other without padding, so the offset is the pixel index times the
            // bytes per pixel. The bytes are blue, green and red, which makes x the blue value,
            // the row the green value and 0x80 the red value.
            uint8_t* px = p.pixels + (row * w + x) * bpp;
            px[0] = uint8_t(x);
            px[1] = uint8_t(row);
            px[2] = 0x80;
            if (bpp == 4)
                px[3] = 0xFF;
        }
    p.length = w * h * bpp;
    p.header.biSize = 40;
    p.header.biWidth = w;
    p.header.biHeight = h;
    p.header.biPlanes = 1;
    p.header.biBitCount = uint16_t(bits);
}

TEST(SnapshotPicture, BottomUpAndTopDownRows) {
    for (int bits : {24, 32}) {
        SCOPED_TRACE(bits);
        CTarvPlayerImageRGBData p;
        MakePicture(p, 5, 3, bits);  // 5 x 3 bytes = 15: rows are not padded
        QImage img = PictureFromEngine(p);
        ASSERT_EQ(img.size(), QSize(5, 3));
        // Green 2 says that the top line came from stored row 2, and blue 4 that the column is
        // right. Had the 15-byte rows been read as padded to 16, both would be off.
        EXPECT_EQ(img.pixel(4, 0), qRgb(0x80, 2, 4));  // top line = last row stored
        EXPECT_EQ(img.pixel(1, 2), qRgb(0x80, 0, 1));
        // A negative height means that the rows are stored from the top down. The same bytes must
        // then give stored row 0 as the top line, so green changes from 2 to 0.
        p.header.biHeight = -3;
        img = PictureFromEngine(p);
        ASSERT_EQ(img.size(), QSize(5, 3));
        EXPECT_EQ(img.pixel(4, 0), qRgb(0x80, 0, 4));
    }
}

TEST(SnapshotPicture, HeaderThatDoesNotFitTheBufferGivesNoPicture) {
    // The picture is filled as 8 x 6 x 3 = 144 bytes and each row then changes the header. At 7 x
    // 6 the tight rows need 126 bytes, exactly the stated length, while rows padded to 24 bytes
    // would need 144 and be refused. A length of 0 is judged by the buffer's capacity. The lowest
    // height has no positive counterpart in 32 bits, so it must be refused before its sign is
    // turned.
    struct Case {
        const char* name;
        int32_t width, height;
        uint16_t bits;
        int32_t length;
        uint32_t compression;
    } cases[] = {
        {"larger than the buffer", 1920, 1080, 24, 0, 0},
        {"one byte short", 8, 6, 24, 8 * 6 * 3 - 1, 0},
        {"padded rows assumed", 7, 6, 24, 7 * 6 * 3, 0},  // fits: the control case
        {"zero width", 0, 6, 24, 144, 0},
        {"negative width", -8, 6, 24, 144, 0},
        {"zero height", 8, 0, 24, 144, 0},
        {"lowest height", 8, INT32_MIN, 24, 144, 0},
        {"16 bits", 8, 6, 16, 144, 0},
        {"compressed", 8, 6, 24, 144, 1},
        {"huge side", 100000, 1, 24, 144, 0},
        {"negative length", 8, 6, 24, -1, 0},
        {"length left at 0, as the engine does", 8, 6, 24, 0, 0},  // fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTarvPlayerImageRGBData p;
        MakePicture(p, 8, 6, 24);
        p.header.biWidth = c.width;
        p.header.biHeight = c.height;
        p.header.biBitCount = c.bits;
        p.header.biCompression = c.compression;
        // Keeps a row from stating a length beyond the real buffer. Negative and zero lengths pass
        // through unchanged.
        p.length = std::min(c.length, p.capacity);
        const bool fits = std::string(c.name) == "padded rows assumed" ||
                          std::string(c.name) == "length left at 0, as the engine does";
        EXPECT_EQ(!PictureFromEngine(p).isNull(), fits);
    }
    // Nothing was reserved here, so there is neither a buffer nor a size, and the result must be a
    // null image.
    CTarvPlayerImageRGBData empty;
    EXPECT_TRUE(PictureFromEngine(empty).isNull());
}

// Rows of img that hold a pixel of exactly colour.
std::vector<int> RowsWith(const QImage& img, QRgb colour) {
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) {
                rows.push_back(y);
                break;
            }
    return rows;
}

TEST(SnapshotText, LinesStayInTheirBands) {
    // A band is a twentieth of the height, 480 / 20 = 24 rows. With both lines present text may
    // reach row 47, with one line row 23.
    struct Case {
        const char* line1;
        const char* line2;
        int lastBand;  // rows [0, lastBand * h/20) may carry text
    } cases[] = {
        {"NVR/Door", "01:02:05", 2},
        {"NVR/Door", "", 1},
        {"", "01:02:05", 1},  // the time alone takes the first band
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line1) + "|" + c.line2);
        QImage img(640, 480, QImage::Format_RGB32);  // bands of 24 rows
        img.fill(Qt::black);
        DrawSnapshotText(img, SnapshotTexts{c.line1, c.line2, QColor(0, 255, 0)});
        // Only pixels of the pure text colour count. Smoothed edges are blended with the black
        // ground and are left out.
        const std::vector<int> rows = RowsWith(img, qRgb(0, 255, 0));
        if (c.lastBand == 0) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_FALSE(rows.empty());
        EXPECT_LT(rows.back(), c.lastBand * 24);
        // With two lines it is not enough to stay above row 48: one must show in the first band
        // and the other in the second.
        if (c.lastBand == 2) {
            EXPECT_LT(rows.front(), 24);
            EXPECT_GE(rows.back(), 24);
        }
    }
}

TEST(SnapshotTrailer, BigEndianCrcAppendedInBinaryAlsoWithALineFeedByte) {
    TempDir dir;
    // Find a content whose CRC-32 holds the byte 0x0A.
    std::string content;
    // About one content in 64 has such a byte in its CRC, so the loop ends soon, and it finds the
    // same content on every run.
    for (int i = 0;; ++i) {
        content = "picture bytes " + std::to_string(i);
        const uint32_t c = Crc(content);
        if ((c >> 24) == 0x0A || (c >> 16 & 0xFF) == 0x0A || (c >> 8 & 0xFF) == 0x0A ||
            (c & 0xFF) == 0x0A)
            break;
    }
    const std::string path = dir.File("x.jpg");
    WriteFile(path, content);
    ASSERT_TRUE(AppendFileCrc32(Q(path)));
    const std::string out = ReadFile(path);
    // A file opened in text mode on a platform that expands line feeds would grow by five bytes
    // here and not by four.
    ASSERT_EQ(out.size(), content.size() + 4);
    EXPECT_EQ(out.substr(0, content.size()), content);
    EXPECT_EQ(TrailerOf(out), Crc(content));

    // A missing file is an error, and the attempt must not create it.
    EXPECT_FALSE(AppendFileCrc32(Q(dir.File("missing.jpg"))));
    EXPECT_TRUE(FilesIn(dir.path()) == QStringList{"x.jpg"});
}

TEST(SnapshotTrailer, EmptyFileGetsTheCrcOfNothing) {
    TempDir dir;
    WriteFile(dir.File("e"), "");
    ASSERT_TRUE(AppendFileCrc32(Q(dir.File("e"))));
    // The CRC-32 of no bytes is 0, so the file becomes four zero bytes. An empty file is not an
    // error.
    EXPECT_EQ(ReadFile(dir.File("e")), std::string(4, '\0'));
}

// A picture whose JPEG is a few hundred KiB (noise does not compress), so it takes many writes.
QImage NoisyPicture() {
    QImage image(1280, 960, QImage::Format_RGB32);
    // The fixed seed gives the same noise, and so the same file size, on every run. The size limit
    // in the failure test depends on that.
    std::mt19937 random(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, random() | 0xFF000000u);
    return image;
}

// What happened to the files of a folder, by name, as inotify reports it.
class FolderWatch {
  public:
    explicit FolderWatch(const std::string& folder) {
        // Non-blocking, so that reading ends with an error once the queue is empty and EventsOf
        // does not hang.
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            inotify_add_watch(fd_, folder.c_str(),
                              IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_OPEN);
    }
    ~FolderWatch() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The events reported so far for name (every event the calls made is queued when they return).
    std::vector<uint32_t> EventsOf(const std::string& name) {
        // The bytes are read in place as inotify_event records, so the buffer needs the alignment
        // of that type.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name is padded with zero bytes up to len, and building the string from the
                // pointer stops at the first of them. An event for the folder itself has no name
                // and is kept under an empty one.
                const std::string what = e->len > 0 ? std::string(e->name) : std::string();
                events_.emplace_back(what, e->mask);
                // Records vary in length: the next one starts after the fixed part plus the len
                // bytes of the name, padding included.
                at += ssize_t(sizeof(inotify_event)) + e->len;
            }
        }
        std::vector<uint32_t> masks;
        for (const auto& [what, mask] : events_)
            if (what == name)
                masks.push_back(mask);
        return masks;
    }

  private:
    int fd_ = -1;
    // Grows over the life of the watch. Reading empties the kernel's queue, so events are kept
    // here for later calls that ask for another name.
    std::vector<std::pair<std::string, uint32_t>> events_;
};

// A snapshot's bytes are never written under its own name: they go to a temporary file in the
// same folder, which takes the name when it is whole, so a reader that sees the name reads the
// whole file, and a file of that name that was there stays whole until it is replaced.
TEST(SnapshotWrite, TheNameAppearsOnlyOnAWholeFile) {
    const QImage picture = NoisyPicture();
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
        TempDir dir;
        const std::string name = "Snapshot_Cam_1.jpg";
        if (replacing)
            WriteFile(dir.File(name), "an older snapshot");
        // Set up after the older file is written, so the events of that write are not taken for
        // those of the snapshot.
        FolderWatch watch(dir.path());
        ASSERT_TRUE(watch.ok());
        const QString path =
            WriteSnapshot(picture, SnapshotTexts{"Cam", "12:00:00"}, Q(dir.File("Snapshot_Cam_1")));
        ASSERT_EQ(path, Q(dir.File(name)));
        // Collected before the test lists and reads the folder, because ReadFile opens the
        // snapshot and would add an open event of its own.
        const std::vector<uint32_t> events = watch.EventsOf(name);
        bool appeared = false;
        for (const uint32_t mask : events) {
            EXPECT_EQ(mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_OPEN), 0u)
                << "the snapshot's name was opened or written (event 0x" << std::hex << mask
                << "), so a reader could see part of it";
            // A rename reports a move into the folder and a hard link reports a creation. Either
            // one puts a finished file under the name.
            appeared = appeared || (mask & (IN_MOVED_TO | IN_CREATE)) != 0;
        }
        EXPECT_TRUE(appeared);
        // Only the whole file is left: a JPEG of the picture's size and its trailer.
        EXPECT_EQ(FilesIn(dir.path()), QStringList{Q(name)});
        const std::string bytes = ReadFile(dir.File(name));
        // Well above the 64 KiB that the failure test allows, so the same picture is certain to
        // hit the limit there.
        ASSERT_GT(bytes.size(), 100u * 1024);
        // The CRC covers the JPEG bytes only, so the trailer itself is left out of the sum, and
        // also out of the decoding below.
        EXPECT_EQ(TrailerOf(bytes), Crc(bytes.substr(0, bytes.size() - 4)));
        QImage read;
        ASSERT_TRUE(read.loadFromData(
            QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size() - 4)), "JPG"));
        EXPECT_EQ(read.size(), picture.size());
    }
}

// A write that fails part way (the file size limit stands in for a full disk) leaves neither a
// temporary file nor a snapshot; a snapshot of that name that was there stays as it was.
TEST(SnapshotWrite, AFailedWriteLeavesNoFile) {
    const QImage picture = NoisyPicture();
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
        TempDir dir;
        if (replacing)
            WriteFile(dir.File("Snapshot_Cam_1.jpg"), "an older snapshot");
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit small = before;
        // Only the soft limit is lowered. A process may raise that again up to the hard limit, so
        // the old value can be put back.
        small.rlim_cur = 64 * 1024;
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that WriteSnapshot can report.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const QString path = WriteSnapshot(picture, SnapshotTexts{}, Q(dir.File("Snapshot_Cam_1")));
        // Put back before any check, since the limit holds for every file the test program writes.
        // The limit goes first, so the signal's old handling is not active while the small limit
        // still is.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
        EXPECT_TRUE(path.isEmpty());
        if (replacing) {
            EXPECT_EQ(FilesIn(dir.path()), QStringList{"Snapshot_Cam_1.jpg"});
            EXPECT_EQ(ReadFile(dir.File("Snapshot_Cam_1.jpg")), "an older snapshot");
        } else {
            EXPECT_EQ(FilesIn(dir.path()), QStringList{});
        }
    }
}

class SnapshotOfPlayer : public ::testing::Test {
  protected:
    void SetUp() override {
        PlayerScript script;
        script.imageWidth = 320;
        script.imageHeight = 240;
        // 3725 seconds is 3600 + 120 + 5, which the text tests expect as 01:02:05.
        script.filePlayTime = 3725;
        engine.SetDefaultScript(script);
        handle = engine.CreateTarvPlayer();
        ASSERT_FALSE(handle.empty());
    }
    QImage Decode(const QString& path, QByteArray* format) {
        // The format is found from the reader before the picture is read. The image is then
        // converted to RGB32, so pictures of different depth compare pixel by pixel.
        QImageReader reader(path);
        *format = reader.format();
        return reader.read().convertToFormat(QImage::Format_RGB32);
    }
    FakeEngineApi engine;
    std::string handle;
    TempDir dir;
};

// Mean absolute difference of the rows [top, bottom) of two images.
double Difference(const QImage& a, const QImage& b, int top, int bottom) {
    double sum = 0;
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < a.width(); ++x, ++n) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            // Adds the three channel differences, so the mean per pixel can reach 765. Both images
            // must have the same size and the row range must not be empty, because the sum is
            // divided by the number of pixels.
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
        }
    return sum / n;
}

TEST_F(SnapshotOfPlayer, JpegOfThePictureSizeWithTrailerAndTextOnlyWithTheSwitchesOn) {
    const QString folder = Q(dir.path());
    // Turns all the switches off, so this first snapshot is the plain picture that the one with
    // text is compared with.
    engine.SetTarvPlayerOSDSetting(handle, EngineOsdSetting{});
    const QString plainPath = TakeSnapshot(engine, handle, folder, "NVR", "Door");
    ASSERT_FALSE(plainPath.isEmpty());
    EXPECT_EQ(QFileInfo(plainPath).absolutePath(), folder);
    EXPECT_TRUE(QFileInfo(plainPath).fileName().startsWith("Snapshot_NVR_Door_"));
    EXPECT_TRUE(plainPath.endsWith(".jpg"));

    const std::string bytes = ReadFile(plainPath.toStdString());
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(TrailerOf(bytes), Crc(bytes.substr(0, bytes.size() - 4)));
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");

    QByteArray format;
    const QImage plain = Decode(plainPath, &format);
    EXPECT_EQ(format, "jpeg");
    ASSERT_EQ(plain.size(), QSize(320, 240));
    // The picture, upright: the fake's top line is its last stored row.
    CTarvPlayerImageRGBData* source = engine.GetTarvPlayerCImageRGBData(handle, 24);
    const QImage expected = PictureFromEngine(*source);
    // JPEG changes the pixels a little, so a mean of 6 over three channels is allowed, about 2 a
    // channel. An upside-down picture would differ by far more.
    EXPECT_LT(Difference(plain, expected, 0, 240), 6.0);

    EngineOsdSetting on;
    on.serverName = on.cameraName = on.dateTime = 1;
    engine.SetTarvPlayerOSDSetting(handle, on);
    const QString textPath = TakeSnapshot(engine, handle, folder, "NVR", "Door");
    ASSERT_FALSE(textPath.isEmpty());
    const QImage text = Decode(textPath, &format);
    ASSERT_EQ(text.size(), QSize(320, 240));
    // Bands of 12 rows: names, then time; the rest of the picture is untouched.
    EXPECT_GT(Difference(text, plain, 0, 12), 6.0);
    EXPECT_GT(Difference(text, plain, 12, 24), 3.0);
    // Text ends above row 24, but JPEG codes blocks of up to 16 rows, so its traces can reach row
    // 31. The comparison starts at the next block, row 32.
    EXPECT_LT(Difference(text, plain, 32, 240), 1.0);
}

TEST_F(SnapshotOfPlayer, NamesFromRecordingsStayInTheFolder) {
    const std::string folder = dir.File("snap");
    ASSERT_TRUE(QDir().mkpath(Q(folder)));
    const QString path = TakeSnapshot(engine, handle, Q(folder), "../..", "../../../tmp/x/");
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).absolutePath(), Q(folder));
    // One file in the folder and none beside it: the slashes in both names were replaced and no
    // subfolder was needed.
    EXPECT_EQ(FilesIn(folder).size(), 1);
    EXPECT_EQ(FilesIn(dir.path()).size(), 0);  // nothing beside the folder
}

TEST_F(SnapshotOfPlayer, NothingWrittenWithoutHandlePictureOrFolder) {
    // Each call lacks one thing: a handle, a handle that the engine knows, and a folder that
    // exists. The missing folder is not created.
    EXPECT_TRUE(TakeSnapshot(engine, "", Q(dir.path()), "", "").isEmpty());
    EXPECT_TRUE(TakeSnapshot(engine, "FFFFFF", Q(dir.path()), "", "").isEmpty());
    EXPECT_TRUE(TakeSnapshot(engine, handle, Q(dir.File("no/such")), "", "").isEmpty());
    EXPECT_TRUE(FilesIn(dir.path()).isEmpty());
}

// An engine whose picture header claims more than its buffer holds.
class LyingEngine : public FakeEngineApi {
  public:
    CTarvPlayerImageRGBData picture;
    // Ignores the handle and the depth asked for and hands out the same picture each time. It
    // remains the engine's own, so the caller must not free it.
    CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(const std::string&, int) override {
        return &picture;
    }
};

TEST(SnapshotOfLyingEngine, OversizedHeaderWritesNothing) {
    LyingEngine engine;
    const std::string handle = engine.CreateTarvPlayer();
    ASSERT_TRUE(engine.picture.Reserve(100));
    engine.picture.length = 100;
    // 1920 x 1080 at 3 bytes a pixel claims 6220800 bytes against the 100 that are reserved, so
    // using the header unchecked would read far past the buffer.
    engine.picture.header.biWidth = 1920;
    engine.picture.header.biHeight = 1080;
    engine.picture.header.biBitCount = 24;
    TempDir dir;
    EXPECT_TRUE(TakeSnapshot(engine, handle, Q(dir.path()), "", "").isEmpty());
    EXPECT_TRUE(FilesIn(dir.path()).isEmpty());
}

TEST_F(SnapshotOfPlayer, TextLinesFollowTheSwitches) {
    struct Case {
        int server, camera, time;
        QString camName;
        const char* line1;
        const char* line2;
    } cases[] = {
        {1, 1, 1, "Door", "NVR/Door", "01:02:05"},
        {0, 1, 0, "Door", "Door", ""},
        {1, 0, 0, "Door", "NVR", ""},
        {0, 1, 0, "", "Shot", ""},
        {0, 0, 1, "Door", "", "01:02:05"},
        {0, 0, 0, "Door", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line1);
        EngineOsdSetting s;
        s.serverName = c.server;
        s.cameraName = c.camera;
        s.dateTime = c.time;
        engine.SetTarvPlayerOSDSetting(handle, s);
        const SnapshotTexts t = SnapshotTextsFromEngine(engine, handle, "NVR", c.camName);
        EXPECT_EQ(t.line1, c.line1);
        EXPECT_EQ(t.line2, c.line2);
        // The colour is read even when all the switches are off, so it does not depend on there
        // being any text.
        EXPECT_EQ(t.color, QColor(231, 177, 78));  // the engine's first display colour
    }
    // A failed settings read: no lines, white.
    const SnapshotTexts none = SnapshotTextsFromEngine(engine, "FFFFFF", "NVR", "Door");
    // An unknown handle gives usable defaults and no error, so a snapshot can still be drawn
    // without text.
    EXPECT_TRUE(none.line1.isEmpty() && none.line2.isEmpty());
    EXPECT_EQ(none.color, QColor(Qt::white));
}

}  // namespace
