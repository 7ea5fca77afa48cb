#include "app/BrevantoSettings.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <thread>

#include "app/AppPaths.h"
#include "app/ProfileReader.h"

namespace {

const QString kSection = QStringLiteral("BrevantoInfo");

// Values are read whole: a folder may be far longer than the 127 characters a small buffer
// would keep, and a cut folder would be written back cut.
constexpr int kWholeValue = 1 << 20;

bool SwitchOn(const ProfileReader& profile, const char* key, const char* defaultText) {
    return profile.GetString(kSection, QString::fromLatin1(key), QString::fromLatin1(defaultText),
                             kWholeValue) == QLatin1String("1");
}

}  // namespace

int ClampPosTime(int seconds) {
    return std::clamp(seconds, BrevantoSettings::kMinPosTime, BrevantoSettings::kMaxPosTime);
}

void SetDefaultSettings(BrevantoSettings& settings) {
    settings = BrevantoSettings{};
    QString docs = AppPaths::DocumentsDir();
    while (docs.size() > 1 && docs.endsWith(u'/')) {
        docs.chop(1);
    }
    settings.snapShotPath = docs;
    settings.aviPath = docs;
}

bool ReadSettings(const QString& path, BrevantoSettings& settings) {
    if (!QFileInfo(path).isFile()) {
        return false;
    }
    const ProfileReader profile = ProfileReader::FromFile(path);
    settings.snapShotPath = profile.GetString(kSection, "SnapShotPath", QString(), kWholeValue);
    settings.aviPath = profile.GetString(kSection, "AVIPath", QString(), kWholeValue);
    settings.showName = SwitchOn(profile, "ShowName", "1");
    settings.showTime = SwitchOn(profile, "ShowTime", "1");
    settings.showPOS = SwitchOn(profile, "ShowPOS", "1");
    // A hand-edited time outside the dialog's range would hide POS text (0 or less) or keep it
    // on screen for ever; it is brought into range instead.
    settings.posTime = ClampPosTime(profile.GetInt(kSection, "POSTime", 3));
    settings.autoLinkFile = SwitchOn(profile, "AutoLinkFile", "0");
    settings.showAutoLinkFileMsg = SwitchOn(profile, "ShowAutoLinkFileMsg", "1");
    return true;
}

bool FitsOneLine(const QString& text) {
    return !text.contains(u'\n') && !text.contains(u'\r');
}

QString SettingsText(const BrevantoSettings& s) {
    const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
    // A folder with a line break would end its line early and write keys of its own; it is
    // left out (read back as an empty folder) instead.
    const auto path = [](const QString& p) { return FitsOneLine(p) ? p : QString(); };
    return QStringLiteral("[BrevantoInfo]\n") + "ShowName=" + flag(s.showName) + "\n" +
           "ShowTime=" + flag(s.showTime) + "\n" + "ShowPOS=" + flag(s.showPOS) + "\n" +
           "POSTime=" + QString::number(s.posTime) + "\n" + "SnapShotPath=" + path(s.snapShotPath) +
           "\n" + "AVIPath=" + path(s.aviPath) + "\n" + "AutoLinkFile=" + flag(s.autoLinkFile) +
           "\n" + "ShowAutoLinkFileMsg=" + flag(s.showAutoLinkFileMsg) + "\n";
}

bool WriteSettings(const QString& path, BrevantoSettings& settings, bool defaults,
                   const SettingsWriteRetry& retry) {
    if (defaults) {
        SetDefaultSettings(settings);
    }
    const QString text = SettingsText(settings);
    const QString folder = QFileInfo(path).absolutePath();
    const int attempts = std::max(1, retry.attempts);
    for (int attempt = 1;; ++attempt) {
        QDir().mkpath(folder);
        if (WriteProfileText(path, text)) {
            return true;
        }
        // A folder that cannot be written must not hold the caller (at start, the window)
        // for ever: give up after the last attempt.
        if (attempt >= attempts) {
            return false;
        }
        if (retry.sleepMs) {
            retry.sleepMs(retry.pauseMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(retry.pauseMs));
        }
    }
}

bool LoadOrCreateSettings(const QString& path, BrevantoSettings& settings,
                          const SettingsWriteRetry& retry) {
    SetDefaultSettings(settings);
    if (QFileInfo(path).isFile()) {
        ReadSettings(path, settings);
        return true;
    }
    return WriteSettings(path, settings, true, retry);
}
