#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QTranslator;

// The languages the window speaks. Chinese is the program's own: its texts are the source texts,
// so it needs no translation of the program's own.
enum class UiLanguage { chinese, english };

// The language for a choice of the settings (LANGUAGE_AUTO, LANGUAGE_CHINESE, LANGUAGE_ENGLISH)
// and the system's user-interface languages, most preferred first (QLocale::uiLanguages()).
// A fixed choice wins. Otherwise the first entry that names a language decides: Chinese (any
// script or region) gives Chinese, any other language English, the one translation there is.
// Entries that name no language ("C", "POSIX", empty, as on servers and in containers) are
// passed over; when no entry names one, the program keeps its own language, Chinese.
UiLanguage choose_language(const QString& choice, const QStringList& ui_languages);

// `source` of `context` as `language` says it, whatever the translation installed now.
QString translated_into(UiLanguage language, const char* context, const char* source);

// The program's translation and Qt's own (standard buttons, file dialogs) for one language,
// installed into the running application for as long as the object lives. Qt writes its own
// texts in English, so only Chinese takes Qt's translation: from Qt's translations folder, or a
// "translations" folder beside the program; where the system has none, Qt's texts stay English.
class Translation {
public:
    explicit Translation(UiLanguage language);
    ~Translation();
    Translation(const Translation&) = delete;
    Translation& operator=(const Translation&) = delete;

    // False when the language needs the program's translation and it could not be loaded;
    // the window then shows the source texts.
    bool loaded() const { return m_loaded; }

private:
    std::unique_ptr<QTranslator> m_program;
    std::unique_ptr<QTranslator> m_qt;
    bool m_loaded = true;
};
