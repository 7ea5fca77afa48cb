// Tools for the suites that drive the real desktop program on an X display as a person would:
// the program's environment, the command-line tools that move the pointer and press keys
// (xdotool) or send the program remote-control messages (gdbus), and the screen as the X
// server shows it.
#pragma once

#include <QImage>
#include <QMap>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <string>

namespace tarv::test {

// The environment of a program run whose settings, caches and home are under `root`: Qt on the
// X display, sound to SDL's dummy driver, and AddressSanitizer's strict string checks off (the X
// keyboard library copies names with strndup from buffers without a final zero, which those
// checks report although nothing past them is read).
QProcessEnvironment ProgramEnvironment(const std::string& root);

// Runs a command-line tool to its end, at most timeoutMs; true when it exited normally with 0.
// Its standard output goes to `output` when given.
bool RunTool(const QString& program, const QStringList& args, QString* output = nullptr,
             int timeoutMs = 20000);
bool Xdotool(const QStringList& args);

// Sends the running program remote-control message `number` (argument 0) on the session bus.
bool SendRemoteMessage(int number);

// A window's geometry as the X server has it: WINDOW, X, Y, WIDTH, HEIGHT, SCREEN. Empty when
// it cannot be read.
QMap<QString, int> WindowGeometry(const QString& window);

// A rectangle of the X screen (depth 24), read from the server; parts off the screen read
// black. A null image when the screen cannot be read.
QImage GrabScreen(const QRect& r);

}  // namespace tarv::test
