// Reader and writer of INI profile files ("Language.ini", "BrevantoInfo.ini", playlist copies)
// with the rules the Windows profile functions follow, so files that recorders and earlier
// players wrote with those functions read the same here:
// - section and key names compare without regard to case; the first matching section and the
//   first matching key in it win;
// - names and values are trimmed of blanks and tabs; a value enclosed in one pair of matching
//   quotes loses them;
// - a value comes back cut to the caller's buffer size minus one character;
// - the file may be UTF-16LE (with or without byte-order mark), UTF-16BE with a byte-order mark,
//   or UTF-8 (with or without byte-order mark).
// Backslashes, percent signs and commas are plain characters (unlike QSettings).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

class ProfileReader {
  public:
    ProfileReader() = default;

    // Largest profile file read; profiles are a few hundred kilobytes at most.
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

    // Reads a whole file; a missing or unreadable file, or one larger than kMaxFileBytes, gives
    // an empty profile. A file that reports no size is read up to kMaxFileBytes.
    static ProfileReader FromFile(const QString& path);
    // Parses file bytes in any of the encodings above.
    static ProfileReader FromBytes(const QByteArray& bytes);

    // The value of key in section, or the default when the section or key is missing. The
    // answer holds at most bufferChars - 1 UTF-16 units (never half a surrogate pair);
    // bufferChars <= 0 gives an empty text.
    QString GetString(const QString& section, const QString& key, const QString& defaultValue,
                      int bufferChars = 128) const;
    // The value read as a decimal integer the way the Windows profile function does: leading
    // blanks, an optional sign, figures up to the first other character; the default when the
    // key is missing. Values out of the 32-bit range saturate.
    int GetInt(const QString& section, const QString& key, int defaultValue) const;

    bool HasSection(const QString& section) const;
    bool HasKey(const QString& section, const QString& key) const;
    // Key names of the first matching section, in file order.
    QStringList Keys(const QString& section) const;
    QStringList Sections() const;

    // Decodes profile bytes to text (the encodings above).
    static QString DecodeText(const QByteArray& bytes);

    // Every section in file order with its entries in file order (names and values trimmed,
    // values unquoted, not cut), for readers that take a large file in one pass instead of key
    // by key.
    struct Entry {
        QString key;
        QString value;
    };
    struct Section {
        QString name;
        std::vector<Entry> entries;
    };
    const std::vector<Section>& AllSections() const { return sections_; }

  private:
    const Section* FindSection(const QString& name) const;
    const Entry* FindEntry(const QString& section, const QString& key) const;

    std::vector<Section> sections_;
};

// Writes text as a UTF-16LE file with a byte-order mark and CR LF line ends (every "\n" not
// already preceded by "\r" becomes "\r\n"); the file is replaced atomically. False on failure.
bool WriteProfileText(const QString& path, const QString& text);
