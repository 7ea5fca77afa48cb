// Captions of the program's own dialogs from "Language.ini" in the data folder. The section is
// chosen from the system language each time a caption is read: Chinese (any variant) reads
// "Chinese", Japanese "Japanese", every other language "English". Each caption has an English
// default written into the program, shown when the file, the section or the key is missing. A
// caption holds at most 127 characters.
#pragma once

#include <QLocale>
#include <QString>
#include <functional>

class QWidget;

namespace LanguageCaptions {

constexpr int kCaptionBuffer = 128;

QString SectionFor(QLocale::Language language);
// The section for the system language (or the language set by SetLanguageForTest).
QString CurrentSection();
QString LanguageFilePath();

// The caption of key, or defaultText when missing.
QString Caption(const QString& key, const QString& defaultText);

// Tests choose the language; QLocale::AnyLanguage goes back to the system's.
void SetLanguageForTest(QLocale::Language language);

// The text ShowLanguageMessage shows: the caption (the key itself when missing), and the detail
// on the following line when there is one.
QString MessageText(const QString& key, const QString& detail);

// Tests replace the message box: the sink receives the owner and the text instead of a box
// being shown. An empty function restores the box.
using MessageSink = std::function<void(QWidget* owner, const QString& text)>;
void SetMessageSinkForTest(MessageSink sink);

}  // namespace LanguageCaptions

// A plain message box with an OK button and no title, owned by owner (may be null), showing
// LanguageCaptions::MessageText(key, detail); returns when the user closes it.
void ShowLanguageMessage(QWidget* owner, const QString& key, const QString& detail = QString());
