// The user-interface language: the numbered texts of one language, read from an XML document
// of "string" elements (attributes "id" and "value") in the application's resources, and the
// choice kept in the settings as "nSelectLang".
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace app {

// What a language identifier selects: the locale, the language's name, its two-letter code
// (also the name of its document, none for English) and whether a document exists.
struct LanguageChoice {
    int locale = 1033;
    const char* name = "english";
    const char* code = "EN";
    bool translated = false;
};
LanguageChoice ChoiceFor(int identifier);

// Loads the language of identifier (English: the built-in texts). False, with the language
// unchanged, when its document cannot be read. The toolkit's own texts (the Yes, No, OK and
// Cancel of message boxes, the file dialog) follow from the toolkit's translations when the
// system has them.
bool SelectLanguage(int identifier);
// The toolkit's translation name of a language (its qtbase file: "qtbase_" + this), e.g. "zh_CN".
QString ToolkitLanguage(const LanguageChoice& choice);
// Whether the toolkit's own texts are translated into the language in use.
bool ToolkitTranslated();
// Sends a language change to every open window now, so that each shows its texts again.
void AnnounceLanguageChange();
// The language in use (its two-letter code) and its locale identifier.
QString LanguageCode();
int LanguageLocale();
// The translated text of id, when the language in use has one.
std::optional<QString> TranslatedText(std::int32_t id);

// The stored choice ("nSelectLang"), else the system's language as an identifier.
int StartLanguage();
void StoreLanguage(int identifier);

// The entries of the language menu, in order: display name and identifier.
struct LanguageMenuEntry {
    const char* text;
    int identifier;
};
inline constexpr LanguageMenuEntry kLanguageMenu[] = {
    {"English", 9},        {"Español", 10},  {"Português", 22}, {"Italiano", 16},
    {"Deutsch", 7},        {"Français", 12}, {"Nederlands", 19}, {"Türkçe", 31},
    {"简体中文", 2052}, {"繁体中文", 1028}, {"Polski", 21}};

}  // namespace app
