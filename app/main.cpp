/*
 * Creates the Qt application, then exits with what CBrevantoApp::Run returns for the arguments
 * after the program path.
 */
#include <QApplication>

#include "app/CBrevantoApp.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    if (!args.isEmpty()) {
        args.removeFirst();  // the program path
    }
    CBrevantoApp brevanto;
    return brevanto.Run(args);
}
