// The application object: runs the main window until it is closed.
#pragma once

#include <QStringList>

class CBrevantoApp {
  public:
    // Shows the main window for the command line args (after the program name), opens what
    // they name, and returns when the window has been closed.
    int Run(const QStringList& args);
};
