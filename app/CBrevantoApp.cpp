#include "app/CBrevantoApp.h"

#include <QEventLoop>
#include <QTimer>

#include "app/CBrevantoDlg.h"

int CBrevantoApp::Run(const QStringList& args) {
    CBrevantoDlg dlg(args);
    QEventLoop loop;
    QObject::connect(&dlg, &CBrevantoDlg::Closed, &loop, &QEventLoop::quit);
    dlg.show();
    // The command-line item is opened once the event loop runs, so the window paints meanwhile.
    QTimer::singleShot(0, &dlg, [&dlg] { dlg.Initialise(); });
    loop.exec();
    return 0;
}
