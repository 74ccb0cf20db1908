/*
 * Checks the main window as it stands once built: texts, styles, layout nesting, box contents,
 * focus order, spoken names, menus, the about box and the link to the guide. Before every test row
 * a new window is built over a fake audio backend that holds one MME microphone, and it is dropped
 * afterwards, so a test may change its widgets freely. Widgets are reached through the window's
 * public members, by object name or by their place in a layout, so a change to any of these has to
 * be followed here. Tests that need more sources add them to the backend, refresh, and wait for
 * the list before they look at it.
 */
#include "tests/support/fake_audio_backend.h"
#include "tests/support/modal_helper.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"
#include "ui/stylesheet.h"
#include "ui/web_links.h"

#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include <memory>

namespace {

// Style sheets compared without their white space, which carries no meaning in them.
QString squeeze(QString sheet)
{
    // Each run of white space goes, line breaks included, so "width: 10px;" and "width:10px;"
    // compare equal. The sheet is taken by value, which leaves the caller's string as it was.
    sheet.remove(QRegularExpression(QStringLiteral("\\s+")));
    return sheet;
}

// Turns the member name in a data row into the widget of the window under test. Qt Test runs a
// _data function before init() has built the window for the row, so the table can hold only names,
// and they are resolved here once the window exists. An unknown name gives null, which the caller
// has to check.
QWidget* attribute(MainWindow& w, const QString& name)
{
    const QMap<QString, QWidget*> widgets = {
        { "timer_label", w.timer_label },
        { "status_label", w.status_label },
        { "btn_record", w.btn_record },
        { "btn_pause", w.btn_pause },
        { "btn_stop", w.btn_stop },
        { "btn_volume", w.btn_volume },
        { "btn_refresh", w.btn_refresh },
        { "lbl_stop_mode", w.lbl_stop_mode },
        { "lbl_save_path", w.lbl_save_path },
        { "btn_settings", w.btn_settings },
    };
    return widgets.value(name);
}

// QAbstractButton is the base of push buttons and check boxes alike, so one cast serves both. A
// widget that is neither a label nor a button gives an empty string, so a table row for another
// kind needs a branch here first.
QString widget_text(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    return QString();
}

// The (row, column, row span, column span) of a widget in a grid, or -1s when absent.
QVector<int> grid_cell(QGridLayout* grid, QWidget* widget)
{
    const int index = grid->indexOf(widget);
    // Returning here means that the uninitialised numbers below are read only after
    // getItemPosition() had a valid index to fill them from.
    if (index < 0)
        return { -1, -1, -1, -1 };
    int r, c, rs, cs;
    // A widget that spans several cells is reported by its top left one: the save path label, over
    // columns 2 and 3 of row 2, gives { 2, 2, 1, 2 }.
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    return { r, c, rs, cs };
}

// Null stands for two cases: nothing lies at the cell, or what lies there is a nested layout or a
// spacer and not a widget.
QWidget* grid_widget_at(QGridLayout* grid, int row, int column)
{
    QLayoutItem* item = grid->itemAtPosition(row, column);
    return item ? item->widget() : nullptr;
}

} // namespace

// The backend, the window and the temporary folders come from WindowTestCase; this class adds the
// tests and the record of opened links. Qt Test runs private slots as tests, so open_in_browser()
// is a public slot: it can then be called by name through the meta-object without being taken for
// a test.
class TestMainWindowLayout : public WindowTestCase {
    Q_OBJECT

public slots:
    // Stands in for the web browser.
    void open_in_browser(const QUrl& url) { m_opened.append(url); }

private slots:
    // A failure here keeps Qt Test from running the test functions at all. The sheet is set once
    // on the application, so it reaches every window built later, and the test that reads button
    // colours from pixels depends on it.
    void initTestCase()
    {
        QVERIFY(take_seams());
        // As main() does before it builds the window.
        qApp->setStyleSheet(QString::fromUtf8(STYLESHEET));
    }

    // The backend and its device must exist before the window, because construction already fills
    // the source list from them. The microphone is thus the one source a test starts with.
    // Clearing the opened links lets a test count only its own.
    void init()
    {
        const int mme = new_backend().add_host_api(QStringLiteral("MME"));
        m_backend->add_device(QStringLiteral("Microphone"), mme, 2);
        m_window = std::make_unique<MainWindow>();
        m_opened.clear();
    }

    // The URL handlers are global to the process, so they are taken back here and not at the end
    // of the test that sets them: a failed check returns from a test function at once, while
    // cleanup() still runs.
    void cleanup()
    {
        drop_window();
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void cleanupTestCase() { give_back_seams(); }

    // One row for each widget, with its state right after construction. An empty object name means
    // that the widget has none, and an empty own_style that no sheet is set on the widget itself.
    void widgets_when_built_data()
    {
        QTest::addColumn<QString>("attr");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("own_style");
        // What a screen reader calls it (empty: the text itself) and what it adds.
        QTest::addColumn<QString>("spoken_name");
        QTest::addColumn<QString>("description");

        const QString grey = QStringLiteral("color: #718096; font-size: 11px;");
        QTest::newRow("timer") << "timer_label"
                               << "00:00:00"
                               << "timerLabel" << true << ""
                               << ""
                               << "录音时长";
        QTest::newRow("status") << "status_label"
                                << "就绪 - 请选择输入设备后开始录音"
                                << "statusLabel" << true << ""
                                << ""
                                << "状态";
        QTest::newRow("record") << "btn_record"
                                << "● 开始录音"
                                << "btnRecord" << true << ""
                                << "开始录音"
                                << "";
        // Pause and stop start disabled, since a window that was just built is not recording.
        QTest::newRow("pause") << "btn_pause"
                               << "⏸ 暂停"
                               << "btnPause" << false << ""
                               << "暂停录音"
                               << "";
        QTest::newRow("stop") << "btn_stop"
                              << "⏹ 停止"
                              << "btnStop" << false << ""
                              << "停止录音"
                              << "";
        QTest::newRow("volume") << "btn_volume"
                                << "🔊 音量设置"
                                << "" << true << "background-color: #718096; padding: 5px 12px;"
                                << "音量设置"
                                << "";
        // Its edge comes from the application sheet, named for it.
        QTest::newRow("refresh") << "btn_refresh"
                                 << "🔄 刷新设备"
                                 << "btnRefresh" << true
                                 << "background-color: #e2e8f0; color: #1a365d; padding: 5px 12px; "
                                    "font-weight: bold; border-radius: 5px;"
                                 << "刷新设备"
                                 << "";
        QTest::newRow("stop mode") << "lbl_stop_mode"
                                   << "停止模式: 手动停止"
                                   << "" << true << grey << ""
                                   << "";
        // The folder is known only once the window exists, so the row carries a placeholder that
        // the test replaces with settings.save_path. With a folder of /tmp/a, the expected text
        // becomes "保存至: /tmp/a".
        QTest::newRow("save path") << "lbl_save_path"
                                   << "保存至: {save_path}"
                                   << "" << true << grey << ""
                                   << "";
        QTest::newRow("settings") << "btn_settings"
                                  << "⚙ 录音设置"
                                  << "btnSettings" << true << ""
                                  << "录音设置"
                                  << "";
    }

    // Runs once per row and compares the named widget with every column of it.
    void widgets_when_built()
    {
        QFETCH(QString, attr);
        QFETCH(QString, text);
        QFETCH(QString, object_name);
        QFETCH(bool, enabled);
        QFETCH(QString, own_style);
        QFETCH(QString, spoken_name);
        QFETCH(QString, description);

        QWidget* widget = attribute(*m_window, attr);
        QVERIFY2(widget, qPrintable(attr));
        // A widget made but never put into a layout or given a parent would still have the right
        // text; this check shows that it is part of the window.
        QVERIFY(m_window->isAncestorOf(widget));
        QCOMPARE(widget_text(widget),
            QString(text).replace(QStringLiteral("{save_path}"), m_window->settings.save_path));
        QCOMPARE(widget->objectName(), object_name);
        QCOMPARE(widget->isEnabled(), enabled);
        // styleSheet() returns only what was set on this widget, not what it takes from its
        // parents or the application, so a colour moved into the application sheet has to leave
        // the row too.
        QCOMPARE(widget->styleSheet(), own_style);
        QCOMPARE(widget->accessibleName(), spoken_name);
        QCOMPARE(widget->accessibleDescription(), description);
        // An object name must belong to a single widget. A second one with the same name would be
        // caught by the same style sheet selector and could be what findChild() returns in the
        // other tests.
        if (!object_name.isEmpty())
            QCOMPARE(m_window->findChildren<QWidget*>(object_name), QList<QWidget*> { widget });
    }

    // Covers what the widget table has no column for. The save path is turned back to forward
    // slashes before the comparison, because the record keeps it with the platform's own
    // separators while the temporary folder's path uses forward ones.
    void header_clock_and_status()
    {
        auto* title = m_window->findChild<QLabel*>(QStringLiteral("titleLabel"));
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("🎙 Vantorel"));

        QLabel* version = nullptr;
        // The version label is no member of the window that the test could use, so it is found by
        // its text. The loop does not stop at a match: with several, the last one is the one whose
        // style is compared.
        for (QLabel* label : m_window->findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("v1.2"))
                version = label;
        }
        QVERIFY(version);
        QCOMPARE(version->styleSheet(), QStringLiteral("color: #a0aec0; font-size: 11px;"));

        QCOMPARE(m_window->timer_label->alignment(), Qt::AlignCenter);
        // Its lines centred under the clock, the first at the top of the status area.
        QCOMPARE(m_window->status_label->alignment(), Qt::AlignHCenter | Qt::AlignTop);

        // The save folder lies in the home folder the test set up.
        QVERIFY(QDir::fromNativeSeparators(m_window->settings.save_path).startsWith(m_home.path()));
    }

    // Walks the page's column by index: header 0, clock 1, status area 2, buttons 3, sources 4,
    // parameters 5. A row put in between shifts the ones after it, so the count and the indexes
    // have to be changed together.
    void main_column_order_and_spacing()
    {
        auto* page = m_window->findChild<QWidget*>(QStringLiteral("page"));
        QVERIFY(page);
        auto* column = qobject_cast<QVBoxLayout*>(page->layout());
        QVERIFY(column);
        QCOMPARE(column->spacing(), 10);
        QCOMPARE(column->contentsMargins(), QMargins(15, 10, 15, 10));
        // Compared before the itemAt() calls, since itemAt() gives null past the end and its
        // result is used unchecked below. A failed QCOMPARE leaves the function before that can
        // happen. The nested rows follow the same order.
        QCOMPARE(column->count(), 6);

        // An item holds a layout, a widget or a spacer, and the accessors for the other kinds give
        // null. The cast therefore fails both for a wrong kind of item and for a wrong kind of
        // layout.
        auto* header = qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout());
        QVERIFY(header);
        QCOMPARE(header->count(), 3);
        QCOMPARE(header->itemAt(0)->widget()->objectName(), QStringLiteral("titleLabel"));
        QVERIFY(header->itemAt(1)->spacerItem());

        auto* clock = qobject_cast<QHBoxLayout*>(column->itemAt(1)->layout());
        QVERIFY(clock);
        QCOMPARE(clock->count(), 1);
        QCOMPARE(clock->itemAt(0)->widget(), m_window->timer_label);

        // The status line with, beside it, the way to the folder of a saved file (hidden until a
        // save), together in the middle of an area of fixed height.
        auto* status_area = qobject_cast<QScrollArea*>(column->itemAt(2)->widget());
        QVERIFY(status_area);
        QCOMPARE(status_area->objectName(), QStringLiteral("statusArea"));
        // Equal limits prove a fixed height without naming the number, so the height may change
        // without touching this test. A long status text then cannot push the buttons below it
        // down.
        QCOMPARE(status_area->minimumHeight(), status_area->maximumHeight());
        auto* status_row = qobject_cast<QHBoxLayout*>(status_area->widget()->layout());
        QVERIFY(status_row);
        QCOMPARE(status_row->count(), 4);
        QVERIFY(status_row->itemAt(0)->spacerItem());
        QCOMPARE(status_row->itemAt(1)->widget(), m_window->status_label);
        QCOMPARE(status_row->itemAt(2)->widget(), m_window->btn_open_folder);
        QVERIFY(status_row->itemAt(3)->spacerItem());
        QCOMPARE(m_window->btn_open_folder->text(), QStringLiteral("打开文件夹"));
        // The window is not shown in this test, so isVisible() would be false for every widget in
        // it. isHidden() tells the button that was hidden on purpose from those that merely wait
        // for the window to be shown.
        QVERIFY(m_window->btn_open_folder->isHidden());

        auto* controls = qobject_cast<QHBoxLayout*>(column->itemAt(3)->layout());
        QVERIFY(controls);
        QCOMPARE(controls->spacing(), 12);
        QCOMPARE(controls->count(), 5);
        // The spacers at both ends hold the three buttons in the middle however wide the window
        // is.
        QVERIFY(controls->itemAt(0)->spacerItem());
        QCOMPARE(controls->itemAt(1)->widget(), m_window->btn_record);
        QCOMPARE(controls->itemAt(2)->widget(), m_window->btn_pause);
        QCOMPARE(controls->itemAt(3)->widget(), m_window->btn_stop);
        QVERIFY(controls->itemAt(4)->spacerItem());

        auto* sources = qobject_cast<QGroupBox*>(column->itemAt(4)->widget());
        QVERIFY(sources);
        QCOMPARE(sources->title(), QStringLiteral("声音来源"));
        // Only membership in the group is checked here; the exact places inside the two groups are
        // left to source_panel_frame() and parameter_grid().
        QVERIFY(sources->isAncestorOf(m_window->btn_volume));
        auto* params = qobject_cast<QGroupBox*>(column->itemAt(5)->widget());
        QVERIFY(params);
        QCOMPARE(params->title(), QStringLiteral("录音参数"));
        QVERIFY(params->isAncestorOf(m_window->combo_format));
    }

    void source_panel_frame()
    {
        auto* scroll = m_window->findChild<QScrollArea*>(QStringLiteral("sourceScroll"));
        QVERIFY(scroll);
        // Two rows at the least; it takes whatever room the window has beyond that.
        QCOMPARE(scroll->minimumHeight(), 64);
        // QWIDGETSIZE_MAX is the limit a Qt widget has by default, so this says that no upper
        // bound was set on the list.
        QCOMPARE(scroll->maximumHeight(), QWIDGETSIZE_MAX);
        QVERIFY(scroll->widgetResizable());
        QCOMPARE(scroll->frameShape(), QFrame::StyledPanel);
        // Both sides are squeezed, so the sheet may be wrapped or indented differently in the
        // window's code. The order of the rules and their values still have to match.
        QCOMPARE(squeeze(scroll->styleSheet()),
            squeeze(QStringLiteral(
                "QScrollArea { border: 1px solid #cbd5e0; border-radius: 6px; background: white; }"
                "QWidget#sourceList { background: white; }"
                "QScrollBar:vertical { background: #f0f4f8; width: 10px; border-radius: 5px; }"
                "QScrollBar::handle:vertical { background: #a0aec0; border-radius: 5px; "
                "min-height: 30px; }"
                "QScrollBar::handle:vertical:hover { background: #3182ce; }")));

        // The grid sits at the top of the scrolled content, held there by a stretch.
        QWidget* content = scroll->widget();
        QVERIFY(content);
        QCOMPARE(content->objectName(), QStringLiteral("sourceList"));
        QCOMPARE(m_window->_dev_grid->parentWidget(), content);
        QLayout* content_column = content->layout();
        // The grid and the stretch are the only two items. Without the stretch, a short list would
        // be spread over the height of the panel.
        QCOMPARE(content_column->count(), 2);
        QCOMPARE(content_column->itemAt(0)->layout(), m_window->_dev_grid);
        QVERIFY(content_column->itemAt(1)->spacerItem());

        // The volume and refresh buttons share the row under the scroll area, apart.
        auto* group_column = scroll->parentWidget()->layout();
        // The scroll area's parent is taken to be the group box itself, with the list first and
        // the button row second. A container put between the two would make this find another
        // layout.
        QCOMPARE(group_column->itemAt(0)->widget(), scroll);
        QLayout* row = group_column->itemAt(1)->layout();
        QVERIFY(row);
        QCOMPARE(row->count(), 3);
        QCOMPARE(row->itemAt(0)->widget(), m_window->btn_volume);
        QVERIFY(row->itemAt(1)->spacerItem());
        QCOMPARE(row->itemAt(2)->widget(), m_window->btn_refresh);
    }

    // Many sources scroll inside the list; the window keeps its size, however small.
    void many_sources_scroll_in_the_list_data()
    {
        QTest::addColumn<bool>("smallest");
        QTest::newRow("first size") << false;
        QTest::newRow("smallest window") << true;
    }
    // Sets the window to the size of the row, adds far more sources than fit, and checks that a
    // scroll bar appears while the window stays as it was.
    void many_sources_scroll_in_the_list()
    {
        QFETCH(bool, smallest);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        if (smallest) {
            m_window->resize(m_window->minimumSize());
            // A window system may apply a resize later, so the size is polled. It has to settle
            // before it is stored below, or a late resize would look like growth caused by the
            // sources.
            QTRY_COMPARE(m_window->size(), m_window->minimumSize());
        }
        const QSize size = m_window->size();

        // With the microphone from init() this makes 31 sources.
        const int api = m_backend->add_host_api(QStringLiteral("ALSA"));
        for (int i = 0; i < 30; ++i)
            m_backend->add_device(QStringLiteral("Input %1").arg(i), api, 1);
        m_window->_refresh_devices();
        // The new list is not there as soon as _refresh_devices() returns, so the checks wait for
        // it.
        QVERIFY(wait_for_device_list());
        auto* scroll = m_window->findChild<QScrollArea*>(QStringLiteral("sourceScroll"));
        // The bar appears only when the layout has been worked out again in the event loop, hence
        // the polling.
        QTRY_VERIFY(scroll->verticalScrollBar()->isVisible());
        // The width comes from the "width: 10px" rule in the list's own sheet, so this shows that
        // the rule takes effect on the screen and is not just present in the text.
        QCOMPARE(scroll->verticalScrollBar()->width(), 10);
        QCOMPARE(m_window->size(), size);
        QVERIFY(scroll->height() >= scroll->minimumHeight());
    }

    // The four boxes stand in two pairs of caption and box per row, and the wider items take the
    // rows below them.
    void parameter_grid()
    {
        auto* params = qobject_cast<QGroupBox*>(m_window->combo_format->parentWidget());
        QVERIFY(params);
        auto* grid = qobject_cast<QGridLayout*>(params->layout());
        QVERIFY(grid);
        QCOMPARE(grid->columnCount(), 4);

        // The points are (column, row), since x comes first in a QPoint: { 2, 0 } is row 0, column
        // 2, the caption left of the sample rate box. grid_widget_at() wants the row first, which
        // is why y() is passed before x().
        const QVector<std::pair<QPoint, QString>> captions = {
            { { 0, 0 }, "保存格式:" },
            { { 2, 0 }, "采样率:" },
            { { 0, 1 }, "比特率:" },
            { { 2, 1 }, "声道:" },
        };
        for (const auto& caption : captions) {
            auto* label
                = qobject_cast<QLabel*>(grid_widget_at(grid, caption.first.y(), caption.first.x()));
            QVERIFY(label);
            QCOMPARE(label->text(), caption.second);
        }
        // The parentheses around the expected value are needed: the preprocessor does not treat
        // braces as grouping and would split the list at its commas into further macro arguments.
        QCOMPARE(grid_cell(grid, m_window->combo_format), (QVector<int> { 0, 1, 1, 1 }));
        QCOMPARE(grid_cell(grid, m_window->combo_sr), (QVector<int> { 0, 3, 1, 1 }));
        QCOMPARE(grid_cell(grid, m_window->combo_br), (QVector<int> { 1, 1, 1, 1 }));
        QCOMPARE(grid_cell(grid, m_window->combo_ch), (QVector<int> { 1, 3, 1, 1 }));
        // The two labels share row 2, two columns each, and the settings button fills all four
        // columns of row 3.
        QCOMPARE(grid_cell(grid, m_window->lbl_stop_mode), (QVector<int> { 2, 0, 1, 2 }));
        QCOMPARE(grid_cell(grid, m_window->lbl_save_path), (QVector<int> { 2, 2, 1, 2 }));
        QCOMPARE(grid_cell(grid, m_window->btn_settings), (QVector<int> { 3, 0, 1, 4 }));
    }

    // The order of the items counts as well as their texts. The current ones match the defaults of
    // a fresh record: MP3, 48000, 192 and two channels, which is the second item of the channel
    // box.
    void combo_items_data()
    {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("current");
        QTest::newRow("format") << "format"
                                << QStringList { "MP3 (.mp3)", "WAV (.wav)", "FLAC (.flac)",
                                       "WMA (.wma)", "OGG (.ogg)" }
                                << "MP3 (.mp3)";
        QTest::newRow("sample rate")
            << "sr"
            << QStringList { "8000 Hz", "16000 Hz", "22050 Hz", "44100 Hz", "48000 Hz", "96000 Hz" }
            << "48000 Hz";
        QTest::newRow("bit rate") << "br"
                                  << QStringList { "64 kbps", "96 kbps", "128 kbps", "192 kbps",
                                         "256 kbps", "320 kbps" }
                                  << "192 kbps";
        QTest::newRow("channels") << "ch" << QStringList { "单声道", "立体声" } << "立体声";
    }

    void combo_items()
    {
        QFETCH(QString, combo);
        QFETCH(QStringList, items);
        QFETCH(QString, current);
        // Like attribute(), this resolves a row's short name once the window exists. A name that
        // is not in the map gives a null box, which the loop below uses unchecked, so a new row
        // needs its entry here.
        const QMap<QString, QComboBox*> boxes
            = { { "format", m_window->combo_format }, { "sr", m_window->combo_sr },
                  { "br", m_window->combo_br }, { "ch", m_window->combo_ch } };
        QComboBox* box = boxes.value(combo);
        QStringList actual;
        for (int i = 0; i < box->count(); ++i)
            actual << box->itemText(i);
        QCOMPARE(actual, items);
        QCOMPARE(box->currentText(), current);
        // This holds for the bit rate box too, because the window starts with MP3 and the rule
        // that locks that box for WAV has not come into play.
        QVERIFY(box->isEnabled());
        QVERIFY(box->toolTip().isEmpty());
    }

    // The WAV rule runs through the format box's signal, from the first change on.
    void format_change_reaches_the_wav_rule()
    {
        // The box starts at MP3, so this is a real change; setting the text it already shows would
        // send no signal. WAV locks the bit rate and explains it in a tool tip.
        m_window->combo_format->setCurrentText(QStringLiteral("WAV (.wav)"));
        QVERIFY(!m_window->combo_br->isEnabled());
        QVERIFY(!m_window->combo_br->toolTip().isEmpty());
        // Leaving WAV has to undo both effects, the lock and the tool tip.
        m_window->combo_format->setCurrentText(QStringLiteral("OGG (.ogg)"));
        QVERIFY(m_window->combo_br->isEnabled());
        QVERIFY(m_window->combo_br->toolTip().isEmpty());
    }

    // A disabled control button looks disabled (grey face, pale text); enabled, it keeps its
    // own colour.
    void disabled_buttons_look_disabled_data()
    {
        // The colour in a row is the face of the enabled button. The disabled one is the same grey
        // for all of them and stands in the test itself.
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<QColor>("background");
        QTest::newRow("pause") << "btnPause" << QColor("#dd6b20");
        QTest::newRow("stop") << "btnStop" << QColor("#4a5568");
        QTest::newRow("settings") << "btnSettings" << QColor("#3182ce");
    }

    void disabled_buttons_look_disabled()
    {
        QFETCH(QString, object_name);
        QFETCH(QColor, background);
        auto* button = m_window->findChild<QPushButton*>(object_name);
        QVERIFY(button);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // Left of the text, clear of the rounded corners.
        auto face = [button] {
            // grab() paints the button as the style sheet draws it, and one pixel is read 8 from
            // the left at half height: (8, 15) in an image 30 high. Colours are compared as
            // "#rrggbb" names, so a failure prints something readable.
            const QImage image = button->grab().toImage();
            return image.pixelColor(8, image.height() / 2).name();
        };
        // Set in both directions and not taken from the start, because pause and stop begin
        // disabled while the settings button begins enabled.
        button->setEnabled(true);
        QCOMPARE(face(), background.name());
        button->setEnabled(false);
        QCOMPARE(face(), QColor("#a0aec0").name());
    }

    // Tab walks the window in reading order, top to bottom and left to right; controls that are
    // disabled or hidden are passed over.
    void tab_follows_the_reading_order_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("order");
        // What follows the record button in both states without a recording. Pause and stop are
        // missing because they are disabled there.
        const QStringList rest { "source 1", "source 2", "source 3", "btn_volume", "btn_refresh",
            "combo_format", "combo_sr", "combo_br", "combo_ch", "btn_settings" };
        QTest::newRow("idle") << "idle" << (QStringList { "btn_record" } + rest);
        // Locked while recording: the parameters and the settings button. Every source stays
        // reachable: one the recording does not hold joins it when ticked.
        QTest::newRow("recording")
            << "recording"
            << QStringList { "btn_record", "btn_pause", "btn_stop", "source 1", "source 2",
                   "source 3", "btn_volume", "btn_refresh" };
        // The link beside the status line, above the buttons, comes first.
        QTest::newRow("after a save")
            << "saved" << (QStringList { "btn_open_folder", "btn_record" } + rest);
    }
    void tab_follows_the_reading_order()
    {
        QFETCH(QString, state);
        QFETCH(QStringList, order);
        const int api = m_backend->add_host_api(QStringLiteral("ALSA"));
        m_backend->add_device(QStringLiteral("Input A"), api, 1);
        m_backend->add_device(QStringLiteral("Input B"), api, 1);
        m_window->_refresh_devices();
        QVERIFY(wait_for_device_list());
        // The microphone from init() and the two inputs added above.
        QCOMPARE(m_window->device_checks.size(), 3);
        // Gives each widget the name used in the rows, so that the walk can be compared as a list
        // of strings and a failure shows where it went astray.
        QMap<QWidget*, QString> names = { { m_window->btn_open_folder, "btn_open_folder" },
            { m_window->btn_record, "btn_record" }, { m_window->btn_pause, "btn_pause" },
            { m_window->btn_stop, "btn_stop" }, { m_window->btn_volume, "btn_volume" },
            { m_window->btn_refresh, "btn_refresh" }, { m_window->combo_format, "combo_format" },
            { m_window->combo_sr, "combo_sr" }, { m_window->combo_br, "combo_br" },
            { m_window->combo_ch, "combo_ch" }, { m_window->btn_settings, "btn_settings" } };
        // The sources by where the grid shows them: row by row, left to right.
        int n = 0;
        // device_checks is keyed by device index, which need not be the order on the screen, so
        // the sources are numbered by their cells. Empty cells and items without a check box are
        // passed over and use up no number.
        for (int row = 0; row < m_window->_dev_grid->rowCount(); ++row)
            for (int column = 0; column < m_window->_dev_grid->columnCount(); ++column)
                if (QLayoutItem* item = m_window->_dev_grid->itemAtPosition(row, column))
                    if (auto* box = qobject_cast<QCheckBox*>(item->widget()))
                        names.insert(box, QStringLiteral("source %1").arg(++n));
        // As many as device_checks holds: each box was met once, and none lies outside the grid.
        QCOMPARE(n, 3);

        m_window->show();
        // Keyboard focus exists only in the active window, so hasFocus() and focusWidget() below
        // depend on this.
        QApplication::setActiveWindow(m_window.get());
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        if (state == QLatin1String("recording")) {
            // A recording needs a ticked source. first() is the one with the lowest device index,
            // the microphone.
            m_window->device_checks.first()->setChecked(true);
            m_window->btn_record->click();
            QVERIFY(m_window->is_recording);
        } else if (state == QLatin1String("saved")) {
            m_window->_show_open_folder(QDir(m_save.path()).filePath(QStringLiteral("录音_1.wav")));
        }

        // The walk starts at the first entry of the expected order, which after a save is the
        // folder button above the others.
        QWidget* first = state == QLatin1String("saved")
            ? static_cast<QWidget*>(m_window->btn_open_folder)
            : m_window->btn_record;
        first->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(first->hasFocus());
        // The starting widget is listed before any key is pressed, and one Tab is sent for each
        // entry of the order. Idle has 11 entries, so 11 Tabs give 12 names, and the twelfth has
        // to be the record button again. An extra stop on the way shifts all later names and fails
        // the comparison.
        QStringList walked { names.value(first, QStringLiteral("?")) };
        for (int i = 0; i < order.size(); ++i) {
            // Each key goes to whatever has the focus now, as typing would. A widget without a
            // name in the map is listed by its class and a lost focus as "-", which keeps the walk
            // going and readable.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            walked << (now ? names.value(now, now->metaObject()->className())
                           : QStringLiteral("-"));
        }
        // Once round, and back to the start.
        QCOMPARE(walked, order + QStringList { order.first() });
    }

    // A screen reader gets each source's name without the pictograph, the kind the pictograph
    // shows in words, and a name for the source's level meter.
    void sources_have_spoken_names_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("kind");
        QTest::newRow("microphone") << "Microphone"
                                    << "🎤 Microphone [MME]"
                                    << "麦克风";
        // For the computer's sound the brackets hold the kind of source where the microphone's
        // hold its host API, although both devices are added under the name MME.
        QTest::newRow("computer's sound") << "Stereo Mix"
                                          << "🔊 Stereo Mix [系统声音]"
                                          << "系统声音";
    }
    void sources_have_spoken_names()
    {
        QFETCH(QString, device);
        QFETCH(QString, label);
        QFETCH(QString, kind);
        const int api = m_backend->add_host_api(QStringLiteral("MME"));
        m_backend->add_device(QStringLiteral("Stereo Mix"), api, 2);
        m_window->_refresh_devices();
        QVERIFY(wait_for_device_list());
        QCheckBox* box = nullptr;
        int index = -1;
        // The box is looked for by its visible text, and its key is kept because device_meters
        // uses the same device index.
        for (auto it = m_window->device_checks.cbegin(); it != m_window->device_checks.cend();
             ++it) {
            if (it.value()->text() == label) {
                box = it.value();
                index = it.key();
            }
        }
        QVERIFY2(box, qPrintable(label));
        // Cuts the first word, the pictograph, and keeps the spaces after it: "🔊 Stereo Mix
        // [系统声音]" becomes "Stereo Mix [系统声音]". The meter of that source is then expected to be
        // called "Stereo Mix [系统声音] 电平".
        const QString spoken = label.section(QLatin1Char(' '), 1);
        QCOMPARE(box->accessibleName(), spoken);
        QCOMPARE(box->accessibleDescription(), kind);
        QVERIFY(spoken.startsWith(device));
        QCOMPARE(m_window->device_meters.value(index)->accessibleName(),
            spoken + QStringLiteral(" 电平"));
    }

    // Two menus with one action each, then the language menu.
    void menu_bar_menus_and_their_actions()
    {
        QMenuBar* bar = m_window->menuBar();
        QCOMPARE(squeeze(bar->styleSheet()),
            squeeze(QStringLiteral(
                "QMenuBar { background-color: #f0f4f8; border-bottom: 1px solid #bee3f8; "
                "padding: 2px; }"
                "QMenuBar::item { padding: 4px 12px; font-size: 13px; color: #1a365d; "
                "font-weight: bold; }"
                "QMenuBar::item:selected { background-color: #bee3f8; border-radius: 4px; }"
                "QMenu { background-color: white; border: 1px solid #bee3f8; "
                "border-radius: 6px; padding: 4px; }"
                "QMenu::item { padding: 6px 24px; font-size: 13px; color: #2d3748; }"
                "QMenu::item:selected { background-color: #bee3f8; border-radius: 4px; }")));

        const QList<QAction*> top = bar->actions();
        QCOMPARE(top.size(), 3);
        const QStringList titles = { "关于我们", "使用说明" };
        const QStringList entries = { "软件介绍", "使用指南" };
        // Only the first two menus follow the pattern of one plain action; the third is checked on
        // its own below.
        for (int i = 0; i < 2; ++i) {
            QMenu* menu = top[i]->menu();
            QVERIFY(menu);
            QCOMPARE(menu->title(), titles[i]);
            QCOMPARE(menu->actions().size(), 1);
            QAction* action = menu->actions().first();
            QVERIFY(!action->isSeparator());
            QCOMPARE(action->text(), entries[i]);
            // The action is owned by the window and not by the menu that shows it.
            QCOMPARE(action->parent(), m_window.get());
        }

        // Read the same in every language; one choice at a time, the stored one ticked.
        QMenu* language = top[2]->menu();
        QVERIFY(language);
        QCOMPARE(language->title(), QStringLiteral("语言 / Language"));
        QStringList choices;
        QStringList ticked;
        for (QAction* action : language->actions()) {
            QVERIFY(action->isCheckable());
            // The exclusive group is what unticks the former choice when another is picked; being
            // checkable alone would let several stay ticked.
            QVERIFY(action->actionGroup() && action->actionGroup()->isExclusive());
            choices << action->text();
            if (action->isChecked())
                ticked << action->text();
        }
        QCOMPARE(choices, QStringList({ "自动 / Auto", "中文", "English" }));
        QCOMPARE(ticked, QStringList { "自动 / Auto" });
    }

    void about_box()
    {
        bool every_label_opens_links = true;
        ModalHelper answerer;
        // Registered before the menu action is triggered, because the box is expected to have been
        // shown and answered by the time the trigger returns. The labels are looked at in here,
        // while the box still exists. Returning false leaves a window that is not a message box
        // unanswered.
        answerer.handle_next([&](QWidget* modal) {
            if (!qobject_cast<QMessageBox*>(modal))
                return false;
            for (QLabel* label : modal->findChildren<QLabel*>())
                every_label_opens_links &= label->openExternalLinks();
            return ModalHelper::click_button(modal, QStringLiteral("确定"));
        });
        triggerMenuAction(QStringLiteral("软件介绍"));

        QCOMPARE(answerer.seen().size(), 1);
        const ModalHelper::Seen& box = answerer.seen().first();
        QVERIFY(box.answered);
        QCOMPARE(box.parent, m_window.get());
        QCOMPARE(box.title, QStringLiteral("关于我们"));
        QCOMPARE(box.icon, int(QMessageBox::Information));
        QCOMPARE(box.text_format, int(Qt::RichText));
        QCOMPARE(box.buttons, QStringList { "确定" });
        QCOMPARE(box.button_roles, QList<int> { QMessageBox::AcceptRole });
        QCOMPARE(box.button_styles, QStringList { "color: black; padding: 4px 16px;" });
        QVERIFY(every_label_opens_links);

        // The text is parsed as a document, so it is compared by paragraphs as the user reads them
        // and not by the exact markup. The heading, each paragraph and each list item make a block
        // of their own: eight in all, four of them list items.
        QTextDocument doc;
        doc.setHtml(box.text);
        const QString website = maker_website_url().toString();
        QStringList blocks;
        QStringList anchors;
        for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
            blocks << block.text();
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat f = it.fragment().charFormat();
                // Target and visible text are joined with a bar, so one comparison proves that
                // there is a single link and that it shows the very address it opens.
                if (f.isAnchor())
                    anchors << f.anchorHref() + QLatin1Char('|') + it.fragment().text();
            }
        }
        QCOMPARE(blocks,
            (QStringList { "Vantorel v1.2",
                "一款专业的多声源录音工具，支持同时录制麦克风和系统声音。", "主要功能：",
                "支持多设备同时录音（麦克风 + 系统声音）",
                "支持多种格式保存（MP3/WAV/FLAC/WMA/OGG）", "灵活的采样率、声道、比特率设置",
                "实时音量调节与录音计时", "Keldro官网：" + website }));
        QCOMPARE(anchors, QStringList { website + QLatin1Char('|') + website });
        // The blocks above have lost their markup, so heading, bold text and list are looked for
        // in the raw text.
        QVERIFY(box.text.contains(QStringLiteral("<h3>Vantorel v1.2</h3>")));
        QVERIFY(box.text.contains(QStringLiteral("<b>主要功能：</b>")));
        QCOMPARE(box.text.count(QStringLiteral("<li>")), 4);
        QVERIFY(box.text.contains(QStringLiteral("<ul>")));
    }

    // The guide keeps the website's scheme, host and port and replaces everything after them with
    // its own fixed path.
    void usage_guide_url_data()
    {
        QTest::addColumn<QUrl>("website");
        QTest::addColumn<QUrl>("guide");
        QTest::newRow("bare host")
            << QUrl("https://www.example.com") << QUrl("https://www.example.com/vantorel/1.html");
        QTest::newRow("path, query and fragment dropped")
            << QUrl("https://maker.test/about/index.html?lang=zh#top")
            << QUrl("https://maker.test/vantorel/1.html");
        QTest::newRow("plain http with port")
            << QUrl("http://maker.test:8080/") << QUrl("http://maker.test:8080/vantorel/1.html");
    }

    void usage_guide_url()
    {
        QFETCH(QUrl, website);
        QFETCH(QUrl, guide);
        // The leading :: is needed, because inside the class the plain name means this test slot,
        // which hides the function under test.
        QCOMPARE(::usage_guide_url(website), guide);
    }

    // Follows the menu action up to the URL handed to the desktop, with this object in the
    // browser's place.
    void usage_guide_opens_in_browser()
    {
        // Both schemes are redirected, so the test holds for a website address with either and no
        // real browser is started.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open_in_browser");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open_in_browser");
        const QUrl site = maker_website_url();
        QVERIFY(site.isValid());
        // Without this, two empty hosts would compare equal further down.
        QVERIFY(!site.host().isEmpty());

        triggerMenuAction(QStringLiteral("使用指南"));

        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened.first().host(), site.host());
        QCOMPARE(m_opened.first().scheme(), site.scheme());
        QCOMPARE(m_opened.first().path(), QStringLiteral("/vantorel/1.html"));
        QVERIFY(!m_opened.first().hasQuery());
    }

private:
    // Finds an action by its exact text in the menus of the bar and triggers it; each entry of the
    // bar has to have a menu. Not being a slot, it is not run as a test. QFAIL marks the test as
    // failed but returns only from this helper, so the caller still goes on to its own checks.
    void triggerMenuAction(const QString& text)
    {
        for (QAction* top : m_window->menuBar()->actions()) {
            for (QAction* action : top->menu()->actions()) {
                if (action->text() == text) {
                    action->trigger();
                    return;
                }
            }
        }
        QFAIL(qPrintable("no menu action " + text));
    }

    // The links passed to open_in_browser() since init(), in the order they were opened.
    QList<QUrl> m_opened;
};

// Provides main() with the application object that widgets need before the first of them is built.
// The moc output is included after it because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_MAIN(TestMainWindowLayout)
#include "tst_main_window_layout.moc"
