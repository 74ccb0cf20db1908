#include "core/program_locations.h"
#include "core/recording_settings.h"
#include "tests/support/chinese_text.h"
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/scoped_settings_file.h"
#include "tests/support/window_test_case.h"
#include "ui/language.h"
#include "ui/main_window.h"
#include "ui/stylesheet.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

Q_DECLARE_METATYPE(UiLanguage)

namespace {

QString describe(const QWidget* w)
{
    const QString name = w->objectName();
    return QString::fromLatin1(w->metaObject()->className())
        + (name.isEmpty() ? QString() : QStringLiteral(" ") + name);
}

QString plain(const QString& text)
{
    return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

// What a user can read on a window or dialog, its menus included, each with where it is. The
// language menu is left out: it names each language in that language on purpose.
QList<QPair<QString, QString>> visible_texts(QWidget* top)
{
    QList<QPair<QString, QString>> texts;
    auto add = [&texts](const QString& where, const QString& text) {
        if (!text.isEmpty())
            texts.append({ where, plain(text) });
    };
    add(QStringLiteral("window title"), top->windowTitle());
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    for (QWidget* w : widgets) {
        if (!w->isVisible())
            continue;
        const QString where = describe(w);
        add(where + QStringLiteral(" tool tip"), w->toolTip());
        add(where + QStringLiteral(" accessible name"), w->accessibleName());
        add(where + QStringLiteral(" accessible description"), w->accessibleDescription());
        if (auto* label = qobject_cast<QLabel*>(w))
            add(where, label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            add(where, button->text());
        if (auto* group = qobject_cast<QGroupBox*>(w))
            add(where, group->title());
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            for (int i = 0; i < combo->count(); ++i)
                add(where + QStringLiteral(" item"), combo->itemText(i));
        }
        if (auto* spin = qobject_cast<QSpinBox*>(w))
            add(where + QStringLiteral(" suffix"), spin->suffix());
        if (auto* bar = qobject_cast<QMenuBar*>(w)) {
            for (QAction* top_action : bar->actions()) {
                QMenu* menu = top_action->menu();
                if (!menu || menu->objectName() == QLatin1String("language_menu"))
                    continue;
                add(QStringLiteral("menu"), menu->title());
                for (QAction* action : menu->actions())
                    add(QStringLiteral("menu entry"), action->text());
            }
        }
    }
    return texts;
}

// Every visible text that holds Chinese once `allowed` (names and paths that come from the
// system or the disk) is taken out.
QStringList chinese_texts(QWidget* top, const QStringList& allowed)
{
    QStringList found;
    for (const auto& [where, text] : visible_texts(top)) {
        QString rest = text;
        for (const QString& a : allowed)
            rest.remove(a);
        if (has_chinese(rest))
            found << where + QStringLiteral(": ") + text;
    }
    return found;
}

// Every visible label, button and group box whose text does not fit the room it was given.
QStringList cut_texts(QWidget* top)
{
    QStringList cut;
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        if (!w->isVisible())
            continue;
        QString text;
        bool fits = true;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text();
            if (text.isEmpty())
                continue;
            fits = label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                     : label->width() >= label->minimumSizeHint().width();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = button->text();
            if (text.isEmpty())
                continue;
            fits = button->width() >= button->sizeHint().width();
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            text = group->title();
            fits = group->width() >= group->minimumSizeHint().width();
        } else {
            continue;
        }
        if (!fits)
            cut << QStringLiteral("%1 \"%2\": %3 x %4")
                       .arg(describe(w), text)
                       .arg(w->width())
                       .arg(w->height());
    }
    return cut;
}

} // namespace

class TestLanguage : public WindowTestCase {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(take_seams());
        // As main() does before it builds the window.
        qApp->setStyleSheet(QString::fromUtf8(STYLESHEET));
    }
    void cleanupTestCase() { give_back_seams(); }

    void init()
    {
        const int api = new_backend().add_host_api(QStringLiteral("MME"));
        m_mic = m_backend->add_device(QStringLiteral("USB Microphone"), api, 2);
        m_backend->add_device(QStringLiteral("Stereo Mix"), api, 2);
    }
    void cleanup()
    {
        drop_window();
        m_translation.reset();
    }

    void choose_language_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QStringList>("ui_languages");
        QTest::addColumn<UiLanguage>("expected");
        const QString automatic = QLatin1String(LANGUAGE_AUTO);
        const QString chinese = QLatin1String(LANGUAGE_CHINESE);
        const QString english = QLatin1String(LANGUAGE_ENGLISH);
        QTest::newRow("English system")
            << automatic << QStringList { "en-US" } << UiLanguage::english;
        QTest::newRow("German system: the one translation there is")
            << automatic << QStringList { "de-DE", "de" } << UiLanguage::english;
        QTest::newRow("Chinese system")
            << automatic << QStringList { "zh-CN" } << UiLanguage::chinese;
        QTest::newRow("traditional Chinese")
            << automatic << QStringList { "zh-Hant-TW" } << UiLanguage::chinese;
        QTest::newRow("the first named language wins")
            << automatic << QStringList { "de-DE", "zh-CN" } << UiLanguage::english;
        QTest::newRow("... also when it is Chinese")
            << automatic << QStringList { "zh-CN", "en-US" } << UiLanguage::chinese;
        QTest::newRow("C locale names no language")
            << automatic << QStringList { "C" } << UiLanguage::chinese;
        QTest::newRow("POSIX names no language")
            << automatic << QStringList { "POSIX" } << UiLanguage::chinese;
        QTest::newRow("no language at all") << automatic << QStringList {} << UiLanguage::chinese;
        QTest::newRow("C passed over for a named one")
            << automatic << QStringList { "C", "fr-FR" } << UiLanguage::english;
        QTest::newRow("Chinese chosen on an English system")
            << chinese << QStringList { "en-US" } << UiLanguage::chinese;
        QTest::newRow("English chosen on a Chinese system")
            << english << QStringList { "zh-CN" } << UiLanguage::english;
        QTest::newRow("English chosen where the system names none")
            << english << QStringList { "C" } << UiLanguage::english;
        // The store lets nothing else through; the function still reads it as automatic.
        QTest::newRow("unknown choice is automatic")
            << QStringLiteral("fr") << QStringList { "en-GB" } << UiLanguage::english;
    }
    void choose_language()
    {
        QFETCH(QString, choice);
        QFETCH(QStringList, ui_languages);
        QFETCH(UiLanguage, expected);
        QCOMPARE(::choose_language(choice, ui_languages), expected);
    }

    void english_translation_is_embedded()
    {
        Translation english(UiLanguage::english);
        QVERIFY(english.loaded());
        QCOMPARE(
            QCoreApplication::translate("MainWindow", "● 开始录音"), QStringLiteral("● Record"));
        QCOMPARE(translated_into(UiLanguage::chinese, "MainWindow", "● 开始录音"),
            QStringLiteral("● 开始录音"));
    }

    // Qt's own texts (standard buttons, file dialogs) follow the window's language where the
    // system has Qt's translations; under English they are Qt's own.
    void qt_texts_follow_the_language()
    {
        const QString cancel = QStringLiteral("Cancel");
        {
            Translation english(UiLanguage::english);
            QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), cancel);
        }
        if (!QFileInfo::exists(QLibraryInfo::location(QLibraryInfo::TranslationsPath)
                + QStringLiteral("/qtbase_zh_CN.qm")))
            QSKIP("Qt's Chinese translation is not installed (Debian: qttranslations5-l10n)");
        Translation chinese(UiLanguage::chinese);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    }

    // Every window and box under English: not a Chinese character left (but in the names of
    // devices and files), and no text cut off at the window's first size.
    void english_window_and_boxes_data()
    {
        QTest::addColumn<QString>("scene");
        for (const char* scene :
            { "main window", "main window after a recording", "settings dialog", "volume dialog",
                "about box", "no source box", "exit question", "language box" })
            QTest::newRow(scene) << scene;
    }
    void english_window_and_boxes()
    {
        QFETCH(QString, scene);
        m_translation = std::make_unique<Translation>(UiLanguage::english);
        QVERIFY(m_translation->loaded());
        m_window = std::make_unique<MainWindow>();
        m_window->settings.save_path = m_save.path();
        m_window->combo_format->setCurrentIndex(1); // WAV: no FFmpeg involved
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // Texts that need more room would widen the window past its first width (780) or, past
        // its greatest, cut the widgets.
        QCOMPARE(m_window->width(), 780);
        // Paths come from the disk: the default save folder keeps its name in every language.
        QStringList allowed = { m_save.path(), QDir::toNativeSeparators(m_save.path()),
            get_default_save_path(), QDir::toNativeSeparators(get_default_save_path()) };

        QStringList chinese;
        QStringList cut;
        QString seen_title;
        auto inspect = [&](QWidget* top) {
            chinese += chinese_texts(top, allowed);
            cut += cut_texts(top);
            seen_title = top->windowTitle();
        };
        // Opens a modal with `open` and inspects it; the helper then closes it.
        QString modal_text;
        auto inspect_modal = [&](const std::function<void()>& open) {
            ModalHelper answerer;
            answerer.handle_next([&](QWidget* modal) {
                inspect(modal);
                return false;
            });
            open();
            QTRY_COMPARE(answerer.seen().size(), 1);
            modal_text = answerer.seen().first().text;
        };

        if (scene == QLatin1String("main window")) {
            inspect(m_window.get());
        } else if (scene == QLatin1String("main window after a recording")) {
            m_window->device_checks[m_mic]->setChecked(true);
            QVERIFY(record_and_wait_for_streams(1));
            m_backend->deliver_constant(m_backend->stream_for_device(m_mic), 0.25f, 4);
            inspect(m_window.get());
            // Past the guard against the second click of a double click.
            m_clock.advance_ms(3'000);
            m_window->btn_stop->click();
            QVERIFY(!m_window->is_recording);
            QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
            // The saved file keeps its Chinese name on disk, as every file of the program does.
            QStringList names = allowed;
            names += QDir(m_save.path()).entryList(QDir::Files);
            chinese += chinese_texts(m_window.get(), names);
            cut += cut_texts(m_window.get());
            QVERIFY2(m_window->status_label->text().contains(QStringLiteral("Saved")),
                qPrintable(m_window->status_label->text()));
        } else if (scene == QLatin1String("settings dialog")) {
            inspect_modal([&] { m_window->btn_settings->click(); });
        } else if (scene == QLatin1String("volume dialog")) {
            m_window->device_checks[m_mic]->setChecked(true);
            inspect_modal([&] { m_window->btn_volume->click(); });
        } else if (scene == QLatin1String("about box")) {
            inspect_modal([&] { m_window->_show_about_dialog(); });
        } else if (scene == QLatin1String("no source box")) {
            inspect_modal([&] { m_window->btn_record->click(); });
        } else if (scene == QLatin1String("exit question")) {
            m_window->device_checks[m_mic]->setChecked(true);
            QVERIFY(record_and_wait_for_streams(1));
            // Rejected: the window stays and keeps recording until the stop below.
            inspect_modal([&] { m_window->close(); });
            QVERIFY(m_window->is_recording);
            // Past the guard against the second click of a double click.
            m_clock.advance_ms(3'000);
            m_window->btn_stop->click();
            QVERIFY(!m_window->is_recording);
            QTRY_VERIFY_WITH_TIMEOUT(!m_window->is_saving(), 15000);
        } else if (scene == QLatin1String("language box")) {
            auto* chinese_choice = m_window->findChild<QAction*>(QStringLiteral("language_zh"));
            QVERIFY(chinese_choice);
            // Its title is the menu's, and after the window's language it says the same in
            // the one chosen.
            const QString in_chinese = QStringLiteral("重新启动程序后将使用新的语言。");
            allowed << QStringLiteral("语言 / Language") << in_chinese;
            inspect_modal([&] { chinese_choice->trigger(); });
            QCOMPARE(modal_text,
                QStringLiteral("The new language takes effect when you restart the program.\n")
                    + in_chinese);
        } else {
            QFAIL("no such scene");
        }
        QVERIFY2(!seen_title.isEmpty(), "nothing was inspected");
        QCOMPARE(m_window->width(), 780);
        QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join(QLatin1Char('\n'))));
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
    }

    // The choice is stored at once and applies at the next start, which the box says in the
    // window's language and in the one chosen.
    void language_choice_is_remembered_and_announced_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("text");
        QTest::newRow("English from Chinese")
            << "language_en" << LANGUAGE_ENGLISH
            << "重新启动程序后将使用新的语言。\nThe new language takes effect when you restart the "
               "program.";
        QTest::newRow("Chinese, the window's own")
            << "language_zh" << LANGUAGE_CHINESE << "重新启动程序后将使用新的语言。";
    }
    void language_choice_is_remembered_and_announced()
    {
        QFETCH(QString, action);
        QFETCH(QString, stored);
        QFETCH(QString, text);
        ScopedSettingsFile file;
        m_window = std::make_unique<MainWindow>();
        auto* choice = m_window->findChild<QAction*>(action);
        QVERIFY(choice);
        ModalHelper answerer;
        answerer.handle_next([](QWidget*) { return false; });
        choice->trigger();
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen().first().text, text);
        QVERIFY(choice->isChecked());
        QCOMPARE(
            QSettings(file.path(), QSettings::IniFormat).value("ui/language").toString(), stored);

        // The next start reads it back, and its menu shows it.
        m_window.reset();
        m_window = std::make_unique<MainWindow>();
        QCOMPARE(m_window->settings.language, stored);
        QVERIFY(m_window->findChild<QAction*>(action)->isChecked());
    }

private:
    int m_mic = -1;
    std::unique_ptr<Translation> m_translation;
};

QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
