/*
 * Turns the bytes of an INI text into sections of key and value entries once, then answers lookups
 * from that list in memory. Bytes are decoded to text, split into lines and sorted into the
 * section opened last; parsing never fails, it drops lines it cannot use. Lookups go through one
 * search that stops at the first match, so duplicates are stored but only the section and key
 * listings show them. Writing is separate: it takes finished text and shares no state with the
 * reader.
 */
#include "app/ProfileReader.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <climits>

namespace {

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

// Text made only of blanks gives an empty string: begin reaches end and the second loop does not
// run.
QString TrimBlanks(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

// Takes off one pair only, and a lone quote stays because two characters are needed. FromBytes()
// trims before calling this, so blanks inside the quotes survive.
QString Unquote(const QString& value) {
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            return value.mid(1, value.size() - 2);
    }
    return value;
}

// Cuts text to at most limit UTF-16 units without leaving half a surrogate pair.
QString CutTo(const QString& text, qsizetype limit) {
    if (limit <= 0)
        return QString();
    if (text.size() <= limit)
        return text;
    qsizetype n = limit;
    // With limit 3, "ab" followed by a surrogate pair is cut to "ab", since unit 2 is the pair's
    // first half.
    if (text[n - 1].isHighSurrogate())
        --n;
    return text.left(n);
}

}  // namespace

QString ProfileReader::DecodeText(const QByteArray& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        QStringDecoder dec(QStringDecoder::Utf16LE);
        return dec(bytes.mid(2));
    }
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        QStringDecoder dec(QStringDecoder::Utf16BE);
        return dec(bytes.mid(2));
    }
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return QString::fromUtf8(bytes.mid(3));
    // UTF-16LE without byte-order mark: an ASCII character followed by a zero byte.
    if (n >= 2 && b[0] != 0 && b[0] < 0x80 && b[1] == 0) {
        // A file that starts with "[" as the bytes 5B 00 comes here.
        QStringDecoder dec(QStringDecoder::Utf16LE);
        return dec(bytes);
    }
    return QString::fromUtf8(bytes);
}

ProfileReader ProfileReader::FromFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return ProfileReader();
    // Bounded also for files that report no size (devices, pipes).
    return FromBytes(file.read(kMaxFileBytes));
}

ProfileReader ProfileReader::FromBytes(const QByteArray& bytes) {
    ProfileReader reader;
    // The views made by split() point into text, so it must outlive the loop.
    const QString text = DecodeText(bytes);
    Section* current = nullptr;
    for (QStringView raw : QStringView(text).split(u'\n')) {
        // TrimBlanks() does not take a carriage return, so one left by a CR LF line end would stay
        // in the value and keep Unquote() from seeing the closing quote.
        if (!raw.isEmpty() && raw.back() == u'\r')
            raw.chop(1);
        const QString line = TrimBlanks(raw);
        if (line.isEmpty() || line.front() == u';')
            continue;
        if (line.front() == u'[') {
            const qsizetype close = line.indexOf(u']');
            if (close < 0)
                continue;
            // For "[Info]" close is 5, so the 4 characters from index 1 are the name; text after
            // the bracket is ignored. A repeated name opens a further section instead of extending
            // the earlier one.
            reader.sections_.push_back(
                Section{TrimBlanks(QStringView(line).mid(1, close - 1)), {}});
            // Taken anew after each push_back, which may move the sections and leave the old
            // pointer dangling.
            current = &reader.sections_.back();
            continue;
        }
        // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c". Entries ahead of
        // the first section header are dropped.
        const qsizetype eq = line.indexOf(u'=');
        if (current == nullptr || eq < 0)
            continue;
        current->entries.push_back(Entry{TrimBlanks(QStringView(line).left(eq)),
                                         Unquote(TrimBlanks(QStringView(line).mid(eq + 1)))});
    }
    return reader;
}

const ProfileReader::Section* ProfileReader::FindSection(const QString& name) const {
    const QString wanted = name.trimmed();
    for (const Section& s : sections_) {
        if (s.name.compare(wanted, Qt::CaseInsensitive) == 0)
            return &s;
    }
    return nullptr;
}

// Searches only the first section of that name; a key that stands just in a later duplicate counts
// as missing. The pointer refers into sections_ and lasts no longer than the reader.
const ProfileReader::Entry* ProfileReader::FindEntry(const QString& section,
                                                     const QString& key) const {
    const Section* s = FindSection(section);
    if (s == nullptr)
        return nullptr;
    const QString wanted = key.trimmed();
    for (const Entry& e : s->entries) {
        if (e.key.compare(wanted, Qt::CaseInsensitive) == 0)
            return &e;
    }
    return nullptr;
}

// The default stands in for a missing key only: a key that is present with nothing after its "="
// returns an empty text.
QString ProfileReader::GetString(const QString& section, const QString& key,
                                 const QString& defaultValue, int bufferChars) const {
    const Entry* e = FindEntry(section, key);
    // The default loses its trailing blanks, as the Windows function does.
    QString value = e ? e->value : defaultValue;
    if (e == nullptr) {
        while (!value.isEmpty() && IsBlank(value.back()))
            value.chop(1);
    }
    return CutTo(value, bufferChars - 1);
}

int ProfileReader::GetInt(const QString& section, const QString& key, int defaultValue) const {
    const Entry* e = FindEntry(section, key);
    if (e == nullptr)
        return defaultValue;
    const QString& v = e->value;
    qsizetype i = 0;
    // Blanks can still lead here when the value was quoted, as in "' 5'".
    while (i < v.size() && IsBlank(v[i]))
        ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) {
        negative = v[i] == u'-';
        ++i;
    }
    long long n = 0;
    for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
        n = n * 10 + (v[i].unicode() - u'0');
        // Capped at 2147483648, one above INT_MAX, so that -2147483648 can still be reached.
        // Capping after each figure also keeps n * 10 from overflowing: "99999999999" ends as
        // 2147483647, and with a minus sign as -2147483648.
        if (n > static_cast<long long>(INT_MAX) + 1)
            n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        n = -n;
    if (n > INT_MAX)
        n = INT_MAX;
    // A key whose value has no leading figures gives 0, not the default; "-12x" gives -12.
    return static_cast<int>(n);
}

bool ProfileReader::HasSection(const QString& section) const {
    return FindSection(section) != nullptr;
}

bool ProfileReader::HasKey(const QString& section, const QString& key) const {
    return FindEntry(section, key) != nullptr;
}

QStringList ProfileReader::Keys(const QString& section) const {
    QStringList keys;
    if (const Section* s = FindSection(section)) {
        for (const Entry& e : s->entries)
            keys << e.key;
    }
    return keys;
}

QStringList ProfileReader::Sections() const {
    QStringList names;
    for (const Section& s : sections_)
        names << s.name;
    return names;
}

bool WriteProfileText(const QString& path, const QString& text) {
    QString crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "\n" gets its "\r" only when none stands before it, so text that already has CR LF ends
        // is not doubled.
        if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r'))
            crlf += u'\r';
        crlf += text[i];
    }
    QByteArray bytes("\xFF\xFE", 2);
    bytes.reserve(2 + crlf.size() * 2);
    for (QChar c : crlf) {
        // Low byte first, to match the byte-order mark FF FE.
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    // QSaveFile writes to a temporary file until commit(), so a return before that leaves an
    // existing file at path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}
