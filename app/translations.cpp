/*
 * Keeps the user-interface language as one process-wide pair of choice and numbered texts, filled
 * by SelectLanguage from an XML resource and read by TranslatedText, LanguageCode and
 * LanguageLocale. ChoiceFor maps an identifier to a choice by its low ten bits, the toolkit's own
 * translator is swapped to match the choice, and the identifier is kept in QSettings between runs.
 */
#include "app/translations.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QWidget>
#include <memory>
#include <QSettings>
#include <QXmlStreamReader>

namespace app {

namespace {

struct Loaded {
    LanguageChoice choice;
    QHash<std::int32_t, QString> texts;
};
Loaded& Current() {
    // A function-local static made on first use; the accessors read it and SelectLanguage replaces
    // it whole.
    static Loaded loaded;
    return loaded;
}

// The document's texts keep the table's escapes: \n, \t and \" stand for their characters.
QString Unescape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A backslash before n, t, a quote or another backslash becomes one character: the four
        // characters a, backslash, n, b become a, newline, b; a backslash before anything else, or
        // at the very end, is kept as it is.
        if (text[i] == QLatin1Char('\\') && i + 1 < text.size()) {
            const QChar next = text[i + 1];
            if (next == QLatin1Char('n') || next == QLatin1Char('t') || next == QLatin1Char('"') ||
                next == QLatin1Char('\\')) {
                out += next == QLatin1Char('n') ? QLatin1Char('\n') : next == QLatin1Char('t') ? QLatin1Char('\t') : next;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The toolkit's translation in use (none for English or when the system lacks it).
std::unique_ptr<QTranslator>& ToolkitTranslator() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

void LoadToolkitTranslation(const LanguageChoice& choice) {
    // Without an application object no translator can be installed.
    if (QCoreApplication::instance() == nullptr) return;
    auto& current = ToolkitTranslator();
    // The previous translator is removed before a new one is tried, so at most one is installed,
    // and English or a failed load leaves none.
    if (current) {
        QCoreApplication::removeTranslator(current.get());
        current.reset();
    }
    if (!choice.translated) return;
    auto translator = std::make_unique<QTranslator>();
    // Looks for qtbase_ plus the toolkit name in the toolkit's translations folder, qtbase_de for
    // German; if either the load or the install fails, the unique_ptr frees the translator and
    // none stays current.
    if (translator->load(QStringLiteral("qtbase_") + ToolkitLanguage(choice),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(translator.get())) {
        current = std::move(translator);
    }
}

}  // namespace

QString ToolkitLanguage(const LanguageChoice& choice) {
    const QString code = QLatin1String(choice.code);
    // Only codes whose toolkit file names a region are mapped; the rest are lowered, so FR becomes
    // fr.
    if (code == QStringLiteral("CN")) return QStringLiteral("zh_CN");
    if (code == QStringLiteral("ZH")) return QStringLiteral("zh_TW");
    if (code == QStringLiteral("PT")) return QStringLiteral("pt_BR");
    return code.toLower();
}

bool ToolkitTranslated() { return ToolkitTranslator() != nullptr; }

void AnnounceLanguageChange() {
    // sendEvent delivers to each top-level window synchronously, before this returns.
    QEvent change(QEvent::LanguageChange);
    for (QWidget* window : QApplication::topLevelWidgets())
        QCoreApplication::sendEvent(window, &change);
}

LanguageChoice ChoiceFor(int identifier) {
    // Cases go by the identifier's low ten bits: 3082 & 0x3FF is 10, giving the ES choice with
    // locale 1034; 2052 gives 4 and lies in 2048 to 3071, so CN; 1028 also gives 4 but lies
    // outside, so ZH. Anything unmatched, such as 1033 or the menu's 9, is the default English
    // choice.
    switch (identifier & 0x3FF) {
    case 4:
        if (identifier >= 2048 && identifier <= 3071) return {2052, "chs", "CN", true};
        return {1028, "cht", "ZH", true};
    case 7: return {1031, "german", "DE", true};
    case 10: return {1034, "spanish", "ES", true};
    case 12: return {1036, "french", "FR", true};
    case 16: return {1040, "italian", "IT", true};
    case 19: return {1043, "dutch", "NL", true};
    case 21: return {1045, "polish", "PL", true};
    case 22: return {1046, "portuguese", "PT", true};
    case 31: return {1055, "turkey", "TR", true};
    default: return {};
    }
}

bool SelectLanguage(int identifier) {
    const LanguageChoice choice = ChoiceFor(identifier);
    QHash<std::int32_t, QString> texts;
    // English reads no document; its table stays empty, so every TranslatedText lookup misses.
    if (choice.translated) {
        QFile file(QStringLiteral(":/translations/%1.xml").arg(QLatin1String(choice.code)));
        // Each failure returns before Current is touched, so the language in use stays as it was.
        if (!file.open(QIODevice::ReadOnly)) return false;
        QXmlStreamReader xml(&file);
        if (!xml.readNextStartElement() || xml.name() != QStringLiteral("resource")) return false;
        while (xml.readNextStartElement()) {
            if (xml.name() == QStringLiteral("string")) {
                bool ok = false;
                const std::int32_t id = xml.attributes().value(QStringLiteral("id")).toInt(&ok);
                // An id that is not an integer is skipped; a repeated id keeps the later value,
                // since insert replaces.
                if (ok) texts.insert(id, Unescape(xml.attributes().value(QStringLiteral("value")).toString()));
            }
            // Skipping each child, string or not, keeps the loop among the root's children.
            xml.skipCurrentElement();
        }
        if (xml.hasError()) return false;
    }
    Current() = Loaded{choice, std::move(texts)};
    // The default locale follows the system, not the chosen language.
    QLocale::setDefault(QLocale(QLocale::system()));
    LoadToolkitTranslation(choice);
    return true;
}

QString LanguageCode() { return QLatin1String(Current().choice.code); }
int LanguageLocale() { return Current().choice.locale; }

std::optional<QString> TranslatedText(std::int32_t id) {
    const auto& texts = Current().texts;
    if (auto it = texts.find(id); it != texts.end()) return *it;
    return std::nullopt;
}

int StartLanguage() {
    const QSettings settings;
    bool ok = false;
    // A missing or non-numeric value, or a stored 0, falls back to the system's language.
    const int stored = settings.value(QStringLiteral("nSelectLang")).toInt(&ok);
    if (ok && stored != 0) return stored;
    switch (QLocale::system().language()) {
    case QLocale::Chinese:
        return QLocale::system().script() == QLocale::TraditionalChineseScript ? 1028 : 2052;
    case QLocale::German: return 1031;
    // ChoiceFor maps 3082 to the ES choice, since 3082 & 0x3FF is 10.
    case QLocale::Spanish: return 3082;
    case QLocale::French: return 1036;
    case QLocale::Italian: return 1040;
    case QLocale::Dutch: return 1043;
    case QLocale::Polish: return 1045;
    case QLocale::Portuguese: return 1046;
    case QLocale::Turkish: return 1055;
    // Languages without a case get 1033, which ChoiceFor turns into English.
    default: return 1033;
    }
}

void StoreLanguage(int identifier) {
    QSettings settings;
    settings.setValue(QStringLiteral("nSelectLang"), identifier);
}

}  // namespace app
