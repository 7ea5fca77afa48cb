// Chooses the language identifier and the language file for a language code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Picks the row of the language table for the code (ASCII case ignored; unknown codes take
// "en-us"), sets languageId to (sublanguage << 10) | primary and primaryLanguage to the
// primary language, and sets filePath to the directory of the running executable followed by
// the row's file name. When that file does not exist there, the path names
// "Language_en-us.ini" in the same directory and the identifiers stay those of the row.
// The file is only named here, never read.
void SelectLanguageFile(std::string_view code, uint16_t& languageId, uint16_t& primaryLanguage,
                        std::string& filePath);

// The same with the directory given (a trailing "/" is added when missing).
void SelectLanguageFile(std::string_view code, std::string_view directory, uint16_t& languageId,
                        uint16_t& primaryLanguage, std::string& filePath);

// Directory of the running executable with a trailing "/", or "./" when it cannot be read.
std::string ExecutableDirectory();
