/*
 * Resolves each folder by a fixed precedence: a test's override first, then an environment
 * variable, then a default built from the home folder or the program's folder. Results are worked
 * out again on every call and no folder is created here. The two overrides are plain globals
 * without a lock, and the data folder has one of its own, so setting only a root leaves DataDir on
 * its normal lookup.
 */
#include "app/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifndef BREVANTO_DATA_FROM_BIN
#define BREVANTO_DATA_FROM_BIN "../share/brevanto"
#endif

namespace AppPaths {

namespace {
QString g_testRoot;
QString g_testData;

QString EnvDir(const char* name, const QString& fallback) {
    // A variable that is set but empty counts as unset.
    const QString v = qEnvironmentVariable(name);
    return v.isEmpty() ? fallback : v;
}
}  // namespace

QString Join(const QString& a, const QString& b) {
    QString left = a;
    QString right = b;
    left.replace('\\', '/');
    right.replace('\\', '/');
    while (left.endsWith('/') && left.size() > 1) {
        left.chop(1);
    }
    // An absolute second part still lands below the first: "/srv/" and "/data" give "/srv/data".
    while (right.startsWith('/')) {
        right.remove(0, 1);
    }
    if (left.isEmpty()) {
        return right;
    }
    if (right.isEmpty()) {
        return left;
    }
    return left + '/' + right;
}

QString DataDir() {
    if (!g_testData.isEmpty()) {
        return g_testData;
    }
    const QString env = qEnvironmentVariable("BREVANTO_DATA_DIR");
    if (!env.isEmpty()) {
        return env;
    }
    return DataDirBeside(QCoreApplication::applicationDirPath());
}

QString DataDirBeside(const QString& programDir) {
    // In the build tree the data lies in "data" beside the program; an installed program finds
    // it in the installation's data folder ("../share/brevanto" from its "bin").
    const QString beside = Join(programDir, "data");
    if (QFileInfo(beside).isDir()) {
        return beside;
    }
    // cleanPath folds the "..": with the default macro, "/opt/x/bin" gives
    // "/opt/x/share/brevanto".
    const QString installed = QDir::cleanPath(Join(programDir, BREVANTO_DATA_FROM_BIN));
    if (QFileInfo(installed).isDir()) {
        return installed;
    }
    // With neither folder present the caller still gets a path, but one that does not exist.
    return beside;
}

QString SettingsDir() {
    if (!g_testRoot.isEmpty()) {
        return Join(g_testRoot, "config/Brevanto");
    }
    return Join(EnvDir("XDG_CONFIG_HOME", Join(QDir::homePath(), ".config")), "Brevanto");
}

QString SettingsFile() {
    return Join(SettingsDir(), "BrevantoInfo.ini");
}

QString PlaylistTempDir() {
    if (!g_testRoot.isEmpty()) {
        return Join(g_testRoot, "cache/Brevanto/NvrPlayListTmp");
    }
    return Join(EnvDir("XDG_CACHE_HOME", Join(QDir::homePath(), ".cache")),
                "Brevanto/NvrPlayListTmp");
}

QString DocumentsDir() {
    if (!g_testRoot.isEmpty()) {
        return Join(g_testRoot, "Documents");
    }
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return docs.isEmpty() ? QDir::homePath() : docs;
}

void SetRootForTest(const QString& root, const QString& dataDir) {
    g_testRoot = root;
    g_testData = dataDir;
}

}  // namespace AppPaths
