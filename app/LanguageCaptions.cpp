/*
 * Finds the program's texts in a language file and shows messages built from them. A caption
 * lookup goes from language to section to key, falling back to the caller's default, and
 * ShowLanguageMessage sends the finished text to a message box or to a test's sink. The two test
 * overrides are shared state, one atomic and one behind a mutex.
 */
#include "app/LanguageCaptions.h"

#include <QMessageBox>
#include <atomic>
#include <mutex>

#include "app/AppPaths.h"
#include "app/ProfileReader.h"

namespace LanguageCaptions {
namespace {

// AnyLanguage stands for no override, so CurrentSection then asks the system.
std::atomic<int> g_testLanguage{QLocale::AnyLanguage};

std::mutex g_sinkLock;  // guards g_sink
MessageSink g_sink;

}  // namespace

QString SectionFor(QLocale::Language language) {
    switch (language) {
        case QLocale::Chinese:
        case QLocale::LiteraryChinese:
            return QStringLiteral("Chinese");
        case QLocale::Japanese:
            return QStringLiteral("Japanese");
        default:
            return QStringLiteral("English");
    }
}

QString CurrentSection() {
    const auto forced = static_cast<QLocale::Language>(g_testLanguage.load());
    return SectionFor(forced != QLocale::AnyLanguage ? forced : QLocale::system().language());
}

QString LanguageFilePath() {
    return AppPaths::Join(AppPaths::DataDir(), "Language.ini");
}

QString Caption(const QString& key, const QString& defaultText) {
    return ProfileReader::FromFile(LanguageFilePath())
        .GetString(CurrentSection(), key, defaultText, kCaptionBuffer);
}

void SetLanguageForTest(QLocale::Language language) {
    g_testLanguage = language;
}

QString MessageText(const QString& key, const QString& detail) {
    // The key doubles as the default, so a missing caption still shows something that identifies
    // the message.
    QString text = Caption(key, key);
    if (!detail.isEmpty())
        text += QLatin1Char('\n') + detail;
    return text;
}

void SetMessageSinkForTest(MessageSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(sink);
}

}  // namespace LanguageCaptions

void ShowLanguageMessage(QWidget* owner, const QString& key, const QString& detail) {
    const QString text = LanguageCaptions::MessageText(key, detail);
    LanguageCaptions::MessageSink sink;
    {
        // Only the copy is made under the lock. Calling the sink while holding it would deadlock
        // if the sink showed another message or replaced itself.
        std::lock_guard<std::mutex> lock(LanguageCaptions::g_sinkLock);
        sink = LanguageCaptions::g_sink;
    }
    if (sink) {
        sink(owner, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner);
    box.exec();
}
