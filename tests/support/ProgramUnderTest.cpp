/*
 * Gives GUI suites what they need around a separately running program: an isolated environment,
 * external tools that act on it, and pixels read straight from the X server. RunTool is the common
 * path for short commands, used by Xdotool and WindowGeometry; SendRemoteMessage runs its own
 * process because it also logs why a call failed. GrabScreen opens and closes its own X connection
 * per call, so it shares no state with the other functions.
 */
#include "tests/support/ProgramUnderTest.h"

#include <QProcess>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

#include "app/RemoteControl.h"

namespace tarv::test {

QProcessEnvironment ProgramEnvironment(const std::string& root) {
    const QString base = QString::fromStdString(root);
    // Starts from the inherited environment, so DISPLAY and the session bus address carry over,
    // and the entries below override what must differ.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", base + "/config");
    env.insert("XDG_CACHE_HOME", base + "/cache");
    env.insert("HOME", base);
    env.insert("QT_QPA_PLATFORM", "xcb");
    QString asan = env.value("ASAN_OPTIONS");
    // Changes the option only where it is already switched on; other sanitizer options stay, and
    // an unset variable is not created.
    asan.replace("strict_string_checks=1", "strict_string_checks=0");
    if (!asan.isEmpty())
        env.insert("ASAN_OPTIONS", asan);
    env.insert("SDL_AUDIODRIVER", "dummy");
    return env;
}

bool RunTool(const QString& program, const QStringList& args, QString* output, int timeoutMs) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        // Also reached when the tool could not be started. The second wait lets a killed process
        // be reaped before the QProcess is destroyed.
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    // Filled even when the tool exits with an error, but left untouched after a timeout.
    if (output)
        *output = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool Xdotool(const QStringList& args) {
    return RunTool("xdotool", args);
}

bool SendRemoteMessage(int number) {
    // A sanitizer build on a loaded machine can take its time to answer.
    QProcess p;
    p.start("gdbus", {"call", "--session", "--timeout", "60", "--dest", RemoteControl::kService,
                      "--object-path", RemoteControl::kPath, "--method",
                      QString::fromLatin1(RemoteControl::kInterface) + ".Message",
                      QString::number(number), "0"});
    // Ten seconds longer than the 60 s given to gdbus, so a silent program normally ends in
    // gdbus's own error message, logged below, and not in a kill.
    if (!p.waitForFinished(70000)) {
        p.kill();
        p.waitForFinished(5000);
        std::fprintf(stderr, "[ gdbus ] message %d: no end within 70 s\n", number);
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // Why the call failed, for the test's log.
        std::fprintf(stderr, "[ gdbus ] message %d: exit %d: %s\n", number, p.exitCode(),
                     p.readAllStandardError().constData());
        return false;
    }
    return true;
}

QMap<QString, int> WindowGeometry(const QString& window) {
    QString out;
    QMap<QString, int> g;
    if (!RunTool("xdotool", {"getwindowgeometry", "--shell", window}, &out))
        return g;
    // Each line has the form "WIDTH=640", which is stored as key WIDTH with value 640. A value
    // that is not a number becomes 0.
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
        g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    return g;
}

QImage GrabScreen(const QRect& r) {
    if (r.width() <= 0 || r.height() <= 0)
        return QImage();
    QImage image;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        // The server refuses an image request that reaches outside the root window, so just the
        // visible part is requested.
        const QRect seen =
            r.intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
        QImage out(r.size(), QImage::Format_RGB32);
        out.fill(Qt::black);
        // Stays true when the rectangle lies wholly off the screen: no request is made and the
        // result is an all-black image, not a null one.
        bool read = true;
        if (!seen.isEmpty()) {
            xcb_get_image_reply_t* reply = xcb_get_image_reply(
                connection,
                xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                              static_cast<int16_t>(seen.x()), static_cast<int16_t>(seen.y()),
                              static_cast<uint16_t>(seen.width()),
                              static_cast<uint16_t>(seen.height()), ~0u),
                nullptr);
            // Depth 24 comes as 32 bits a pixel, rows without padding.
            const size_t row = static_cast<size_t>(seen.width()) * 4;
            read = reply != nullptr && reply->depth == 24 &&
                   static_cast<size_t>(xcb_get_image_data_length(reply)) >= row * seen.height();
            if (read) {
                // Rows go to their place within the requested rectangle. For x = -10 and a width
                // of 100, the visible part is 90 pixels wide and each row lands 10 pixels, or 40
                // bytes, into the output row.
                const uint8_t* data = xcb_get_image_data(reply);
                for (int y = 0; y < seen.height(); ++y)
                    std::memcpy(out.scanLine(seen.y() - r.y() + y) + (seen.x() - r.x()) * 4,
                                data + row * y, row);
            }
            free(reply);
        }
        if (read)
            image = out;
    }
    // Needed after a failed connect too, because xcb_connect returns an object to release even
    // then.
    xcb_disconnect(connection);
    return image;
}

}  // namespace tarv::test
