/*
 * Maps a language code to Windows-style language numbers and to the path of a text file for that
 * language. The table supplies both, with its first row as the default for unknown codes. The
 * numbers and the path are settled separately, so a missing file changes only the path.
 */
#include "base/SelectLanguageFile.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

namespace {

struct LanguageRow {
    // Must be lower case, because SameCode folds only the caller's text.
    std::string_view code;
    uint16_t primary;
    uint16_t sublanguage;
    std::string_view file;
};

// Tested in this order; the first match wins.
constexpr LanguageRow kLanguages[] = {
    {"en-us", 9, 1, "Language_en-us.ini"}, {"ja", 17, 1, "Language_ja.ini"},
    {"de", 7, 1, "Language_de.ini"},       {"es", 10, 1, "Language_es.ini"},
    {"pt", 22, 1, "Language_pt.ini"},      {"it", 16, 1, "Language_it.ini"},
    {"fr", 12, 1, "Language_fr.ini"},      {"ru", 25, 1, "Language_ru.ini"},
    {"nl", 19, 1, "Language_nl.ini"},      {"th", 30, 1, "Language_th.ini"},
    {"zh-tw", 4, 1, "Language_zh-tw.ini"}, {"zh-ch", 4, 2, "Language_zh-ch.ini"},
    {"vi", 42, 1, "Language_vi.ini"},      {"id", 33, 1, "Language_id.ini"},
    {"tr", 31, 1, "Language_tr.ini"},      {"cz", 5, 1, "Language_cz.ini"},
    {"hu", 14, 1, "Language_hu.ini"},      {"ko-kr", 18, 1, "Language_kr.ini"},
    {"pl", 21, 1, "Language_pl.ini"},      {"da", 6, 1, "Language_da.ini"},
    {"fi", 11, 1, "Language_fi.ini"},      {"sv", 29, 1, "Language_sv.ini"},
    {"nb", 20, 1, "Language_nb.ini"},      {"hr", 26, 1, "Language_hr.ini"},
    {"bg", 2, 1, "Language_bg.ini"},       {"he", 13, 1, "Language_he.ini"},
};
// Used without an existence check, so callers must still handle a path that cannot be opened.
constexpr std::string_view kFallbackFile = "Language_en-us.ini";

// Folds ASCII letters of a only, independent of locale. The whole code has to match: "DE" equals
// "de", but "de-de" does not.
bool SameCode(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "./";
    }
    // readlink adds no terminator, so the length has to come from its result.
    const std::string_view exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string_view::npos) {
        return "./";
    }
    // Keeps the slash: "/opt/app/run" gives "/opt/app/".
    return std::string(exe.substr(0, slash + 1));
}

void SelectLanguageFile(std::string_view code, std::string_view directory, uint16_t& languageId,
                        uint16_t& primaryLanguage, std::string& filePath) {
    const LanguageRow* row = &kLanguages[0];
    for (const LanguageRow& r : kLanguages) {
        if (SameCode(code, r.code)) {
            row = &r;
            break;
        }
    }
    // The sublanguage sits above the low 10 bits: en-us gives (1 << 10) | 9 = 1033, zh-ch gives (2
    // << 10) | 4 = 2052.
    languageId = static_cast<uint16_t>((row->sublanguage << 10) | row->primary);
    primaryLanguage = row->primary;

    std::string dir(directory);
    if (dir.empty() || dir.back() != '/') {
        dir.push_back('/');
    }
    filePath = dir;
    filePath += row->file;
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so an
    // unreadable directory also leads to the fallback.
    if (!std::filesystem::is_regular_file(filePath, ec)) {
        filePath = dir;
        filePath += kFallbackFile;
    }
}

void SelectLanguageFile(std::string_view code, uint16_t& languageId, uint16_t& primaryLanguage,
                        std::string& filePath) {
    // The temporary string lives until this call returns, so the view made from it stays valid
    // throughout.
    SelectLanguageFile(code, ExecutableDirectory(), languageId, primaryLanguage, filePath);
}
