#include "app/CBrevantoApp.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/AppPaths.h"
#include "app/CAboutDlg.h"
#include "app/CBrevantoDlg.h"
#include "platform/Trace.h"

int CBrevantoApp::Run(const QStringList& args) {
    // The desktop entry and icon installed with the program carry this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("brevanto"));
    QApplication::setWindowIcon(BrevantoIcon());
    tarv::TraceWrite(("brevanto: data folder " + AppPaths::DataDir()).toStdString());
    CBrevantoDlg dlg(args);
    QEventLoop loop;
    QObject::connect(&dlg, &CBrevantoDlg::Closed, &loop, &QEventLoop::quit);
    dlg.show();
    // The command-line item is opened once the event loop runs, so the window paints meanwhile.
    QTimer::singleShot(0, &dlg, [&dlg] { dlg.Initialise(); });
    loop.exec();
    return 0;
}
