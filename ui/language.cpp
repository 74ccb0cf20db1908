#include "ui/language.h"

#include "core/recording_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

// The resource folder the build puts the compiled translations in.
const char* const PROGRAM_TRANSLATIONS = ":/translations";

std::unique_ptr<QTranslator> load_qt_translation(const QString& locale_name)
{
    auto translator = std::make_unique<QTranslator>();
    // The deployed program on Windows carries Qt's files beside it, as one qt_ file that
    // windeployqt merges; a system Qt keeps them in its own folder, one file per Qt module.
    const QStringList folders = { QLibraryInfo::location(QLibraryInfo::TranslationsPath),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")) };
    for (const QString& folder : folders) {
        for (const char* prefix : { "qtbase_", "qt_" }) {
            if (translator->load(QLatin1String(prefix) + locale_name, folder))
                return translator;
        }
    }
    return nullptr;
}

} // namespace

// Outside any namespace, as Q_INIT_RESOURCE declares a function of the global one. The resource
// lives in a static library: named here, or the linker leaves it out.
static void init_translation_resource() { Q_INIT_RESOURCE(vantorel_translations); }

UiLanguage choose_language(const QString& choice, const QStringList& ui_languages)
{
    if (choice == QLatin1String(LANGUAGE_CHINESE))
        return UiLanguage::chinese;
    if (choice == QLatin1String(LANGUAGE_ENGLISH))
        return UiLanguage::english;
    for (const QString& name : ui_languages) {
        const QLocale::Language language = QLocale(name).language();
        if (language == QLocale::C || language == QLocale::AnyLanguage)
            continue;
        return language == QLocale::Chinese ? UiLanguage::chinese : UiLanguage::english;
    }
    return UiLanguage::chinese;
}

QString translated_into(UiLanguage language, const char* context, const char* source)
{
    if (language == UiLanguage::english) {
        init_translation_resource();
        QTranslator english;
        if (english.load(
                QStringLiteral("vantorel_en"), QString::fromLatin1(PROGRAM_TRANSLATIONS))) {
            const QString text = english.translate(context, source);
            if (!text.isEmpty())
                return text;
        }
    }
    return QString::fromUtf8(source);
}

Translation::Translation(UiLanguage language)
{
    init_translation_resource();
    if (language == UiLanguage::chinese) {
        // Qt's own texts are English as written; only Chinese needs Qt's translation.
        m_qt = load_qt_translation(QStringLiteral("zh_CN"));
    } else {
        m_program = std::make_unique<QTranslator>();
        m_loaded = m_program->load(
            QStringLiteral("vantorel_en"), QString::fromLatin1(PROGRAM_TRANSLATIONS));
        if (!m_loaded)
            m_program.reset();
    }
    if (m_program)
        QCoreApplication::installTranslator(m_program.get());
    if (m_qt)
        QCoreApplication::installTranslator(m_qt.get());
}

Translation::~Translation()
{
    if (m_qt)
        QCoreApplication::removeTranslator(m_qt.get());
    if (m_program)
        QCoreApplication::removeTranslator(m_program.get());
}
