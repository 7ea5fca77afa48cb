// The one place that resolves the desktop program's folders.
//
// - data folder: "Language.ini", the artwork and "mplayer/bar.gif", beside the program
//   (<program dir>/data) in the build tree, in the installation's data folder
//   (<program dir>/../share/brevanto) once installed, or $BREVANTO_DATA_DIR when set;
// - settings folder: $XDG_CONFIG_HOME/Brevanto (default ~/.config/Brevanto), holding
//   "BrevantoInfo.ini";
// - temporary playlist folder: $XDG_CACHE_HOME/Brevanto/NvrPlayListTmp;
// - documents folder: the XDG documents folder (default snapshot and AVI folders).
// Tests call SetRootForTest to point every folder into a temporary folder.
#pragma once

#include <QString>

namespace AppPaths {

QString DataDir();
// The data folder of a program in programDir, without the environment's or a test's choice.
QString DataDirBeside(const QString& programDir);
QString SettingsDir();
QString SettingsFile();
QString PlaylistTempDir();
QString DocumentsDir();

// Joins two path parts with one "/"; every "\" of the parts becomes "/".
QString Join(const QString& a, const QString& b);

// Points the data folder at dataDir (when not empty) and every per-user folder under root.
void SetRootForTest(const QString& root, const QString& dataDir = QString());

}  // namespace AppPaths
