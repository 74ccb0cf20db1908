#include "ui/main_window.h"

#include "core/app_constants.h"
#include "core/output_formats.h"
#include "ui/language.h"
#include "ui/message_box.h"
#include "ui/settings_dialog.h"
#include "ui/status_styles.h"
#include "ui/web_links.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#ifndef VANTOREL_WEBSITE_URL
#error "VANTOREL_WEBSITE_URL must be set by the build"
#endif

namespace {

const char SCROLL_AREA_SHEET[] = R"css(
QScrollArea {
    border: 1px solid #cbd5e0;
    border-radius: 6px;
    background: white;
}
QWidget#sourceList {
    background: white;
}
QScrollBar:vertical {
    background: #f0f4f8;
    width: 10px;
    border-radius: 5px;
}
QScrollBar::handle:vertical {
    background: #a0aec0;
    border-radius: 5px;
    min-height: 30px;
}
QScrollBar::handle:vertical:hover {
    background: #3182ce;
}
)css";

const char MENU_BAR_SHEET[] = R"css(
QMenuBar {
    background-color: #f0f4f8;
    border-bottom: 1px solid #bee3f8;
    padding: 2px;
}
QMenuBar::item {
    padding: 4px 12px;
    font-size: 13px;
    color: #1a365d;
    font-weight: bold;
}
QMenuBar::item:selected {
    background-color: #bee3f8;
    border-radius: 4px;
}
QMenu {
    background-color: white;
    border: 1px solid #bee3f8;
    border-radius: 6px;
    padding: 4px;
}
QMenu::item {
    padding: 6px 24px;
    font-size: 13px;
    color: #2d3748;
}
QMenu::item:selected {
    background-color: #bee3f8;
    border-radius: 4px;
}
)css";

// The status area shows the window's own background, never the system palette's, and scrolls
// with the source list's slim bar.
const char STATUS_AREA_SHEET[] = R"css(
QScrollArea#statusArea, QWidget#statusContent {
    background: transparent;
    border: none;
}
QScrollBar:vertical {
    background: #f0f4f8;
    width: 10px;
    border-radius: 5px;
}
QScrollBar::handle:vertical {
    background: #a0aec0;
    border-radius: 5px;
    min-height: 12px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
)css";

const char SMALL_GREY_STYLE[] = "color: #718096; font-size: 11px;";

// Lines of the status text that fit without scrolling: a saved file and one warning under it.
constexpr int STATUS_LINES = 2;
// Two rows of the source list stay in view however small the window is; more rows scroll.
constexpr int SOURCE_LIST_MIN_HEIGHT = 64;

// Looks like a link under the status line rather than a fourth big button.
const char OPEN_FOLDER_STYLE[]
    = "QPushButton { background: transparent; color: #3182ce; padding: 2px 6px; "
      "font-size: 12px; font-weight: normal; text-decoration: underline; }"
      "QPushButton:hover { color: #2b6cb0; }";

// The status line. As wide as its longest line, so that the link beside it stays close; a line
// wider than the row wraps (a QLabel that wraps would otherwise wrap even a short line).
class StatusText : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        // A pixel to spare, so that rounding never wraps a line that fits.
        const int width = fontMetrics().size(0, text()).width() + m.left() + m.right() + 1;
        return { width, heightForWidth(width) };
    }
};

} // namespace

QUrl maker_website_url() { return QUrl(QString::fromUtf8(VANTOREL_WEBSITE_URL)); }

QUrl usage_guide_url(const QUrl& website)
{
    QUrl url;
    url.setScheme(website.scheme());
    url.setHost(website.host());
    url.setPort(website.port());
    url.setPath(QStringLiteral("/vantorel/1.html"));
    return url;
}

void MainWindow::_init_ui()
{
    _init_menu_bar();

    // The whole page scrolls where the screen is lower than what it needs (a small screen at a
    // large scale), so that nothing is ever out of reach; elsewhere no scroll bar shows.
    auto* page_scroll = new QScrollArea(this);
    page_scroll->setObjectName(QStringLiteral("pageScroll"));
    page_scroll->setWidgetResizable(true);
    page_scroll->setFrameShape(QFrame::NoFrame);
    page_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_scroll->setFocusPolicy(Qt::NoFocus);
    // The window's own face, as the sheet gives it (a scroll area would fill its page with the
    // system palette).
    page_scroll->setStyleSheet(QStringLiteral(
        "QScrollArea#pageScroll, QWidget#page { background-color: #f0f4f8; border: none; }"));
    auto* central = new QWidget;
    central->setObjectName(QStringLiteral("page"));
    auto* main_column = new QVBoxLayout(central);
    main_column->setSpacing(10);
    main_column->setContentsMargins(15, 10, 15, 10);

    // Top to bottom, as the window shows them.
    _build_header(main_column);
    _build_status(main_column);
    _build_controls(main_column);
    _build_source_panel(main_column);
    _build_parameters(main_column);
    page_scroll->setWidget(central);
    setCentralWidget(page_scroll);
    // Whatever takes the focus (by Tab, a shortcut or a screen reader) is scrolled into view.
    connect(qApp, &QApplication::focusChanged, page_scroll, [page_scroll](QWidget*, QWidget* now) {
        if (now && page_scroll->widget()->isAncestorOf(now))
            page_scroll->ensureWidgetVisible(now);
    });

    // Stands in for the format box's signal, which was not connected while it was filled.
    _on_format_changed(combo_format->currentText());

    for (QPushButton* button : findChildren<QPushButton*>())
        button->installEventFilter(this);

    // The combo boxes and the settings record are one state, so the settings dialog opens with
    // what the window shows. Connected last, so filling the boxes stores nothing.
    for (QComboBox* combo : { combo_format, combo_sr, combo_br, combo_ch })
        connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &MainWindow::_on_param_combo_changed);
}

// The program's name and version.
void MainWindow::_build_header(QVBoxLayout* column)
{
    auto* header = new QHBoxLayout;
    auto* title_label = new QLabel(QStringLiteral("🎙 %1").arg(APP_NAME));
    title_label->setObjectName(QStringLiteral("titleLabel"));
    header->addWidget(title_label);
    header->addStretch();
    auto* version_label = new QLabel(QStringLiteral("v%1").arg(APP_VERSION));
    version_label->setStyleSheet(QStringLiteral("color: #a0aec0; font-size: 11px;"));
    header->addWidget(version_label);
    column->addLayout(header);
}

// The clock, the status line and, after a save, the link to its folder beside it. The status
// area keeps one height whatever it shows, so that nothing under it moves: a line that names
// the saved file and one warning fit, more lines scroll.
void MainWindow::_build_status(QVBoxLayout* column)
{
    auto* clock_row = new QHBoxLayout;
    timer_label = new QLabel(QStringLiteral("00:00:00"));
    timer_label->setObjectName(QStringLiteral("timerLabel"));
    timer_label->setAlignment(Qt::AlignCenter);
    // Its text is its accessible name, so a screen reader reads the time itself. Nothing is
    // announced beyond the name change Qt reports with each new text: a reader that spoke every
    // second would drown everything else.
    timer_label->setAccessibleDescription(tr("录音时长"));
    clock_row->addWidget(timer_label);
    column->addLayout(clock_row);

    auto* status_area = new QScrollArea;
    status_area->setObjectName(QStringLiteral("statusArea"));
    status_area->setFrameShape(QFrame::NoFrame);
    status_area->setWidgetResizable(true);
    status_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    status_area->setFocusPolicy(Qt::NoFocus);
    status_area->setStyleSheet(QString::fromLatin1(STATUS_AREA_SHEET));
    auto* status_content = new QWidget;
    status_content->setObjectName(QStringLiteral("statusContent"));
    auto* status_row = new QHBoxLayout(status_content);
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->setSpacing(4);
    // The stretches keep the text and the link together in the middle.
    status_row->addStretch();

    status_label = new StatusText(tr("就绪 - 请选择输入设备后开始录音"));
    status_label->setObjectName(QStringLiteral("statusLabel"));
    status_label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // File names and device names reach this line; they are never read as markup. A long one
    // wraps rather than widening the window.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    // Its text is its accessible name, and Qt reports each new text to a screen reader as a
    // change of that name. The warnings begin with "⚠", so a warning is not told by its orange
    // alone.
    status_label->setAccessibleDescription(tr("状态"));
    status_row->addWidget(status_label);

    // Shown after a save, beside the line that names the file.
    btn_open_folder = new QPushButton(tr("打开文件夹"));
    btn_open_folder->setObjectName(QStringLiteral("btnOpenFolder"));
    btn_open_folder->setStyleSheet(QString::fromLatin1(OPEN_FOLDER_STYLE));
    btn_open_folder->setCursor(Qt::PointingHandCursor);
    btn_open_folder->hide();
    connect(btn_open_folder, &QPushButton::clicked, this, &MainWindow::_open_saved_folder);
    status_row->addWidget(btn_open_folder, 0, Qt::AlignTop);
    status_row->addStretch();
    status_area->setWidget(status_content);

    // The height of the lines in the sheet's font, and room for the link beside the first.
    status_label->ensurePolished();
    btn_open_folder->ensurePolished();
    const int line = status_label->fontMetrics().lineSpacing();
    const int first_row = std::max(line, btn_open_folder->sizeHint().height());
    status_area->setFixedHeight(first_row + (STATUS_LINES - 1) * line + 2);
    column->addWidget(status_area);
}

// Record, pause and stop, and the window's keys for them.
void MainWindow::_build_controls(QVBoxLayout* column)
{
    // The stretches keep the three buttons together in the middle.
    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    controls->addStretch();
    btn_record = new QPushButton(tr("● 开始录音"));
    btn_record->setObjectName(QStringLiteral("btnRecord"));
    btn_record->setToolTip(tr("开始/停止录音 (Ctrl+R)"));
    connect(btn_record, &QPushButton::clicked, this, &MainWindow::_toggle_record);
    controls->addWidget(btn_record);
    btn_pause = new QPushButton(tr("⏸ 暂停"));
    btn_pause->setObjectName(QStringLiteral("btnPause"));
    btn_pause->setEnabled(false);
    btn_pause->setToolTip(tr("暂停/继续录音 (Ctrl+P)"));
    connect(btn_pause, &QPushButton::clicked, this, &MainWindow::_toggle_pause);
    controls->addWidget(btn_pause);
    btn_stop = new QPushButton(tr("⏹ 停止"));
    btn_stop->setObjectName(QStringLiteral("btnStop"));
    btn_stop->setEnabled(false);
    btn_stop->setToolTip(tr("停止录音 (Ctrl+R)"));
    // Without the pictograph; the tool tips describe the buttons to a screen reader.
    btn_stop->setAccessibleName(tr("停止录音"));
    connect(btn_stop, &QPushButton::clicked, this, &MainWindow::_request_stop);
    controls->addWidget(btn_stop);
    _name_control_buttons();
    controls->addStretch();
    column->addLayout(controls);
    // Window shortcuts, not the buttons' own: a button's setText() replaces its shortcut, and
    // these buttons change their texts. click() on a disabled button does nothing, so Ctrl+P
    // is ignored while idle.
    auto* record_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(record_key, &QShortcut::activated, btn_record, &QPushButton::click);
    auto* pause_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
    connect(pause_key, &QShortcut::activated, btn_pause, &QPushButton::click);
}

// The devices to record from; _refresh_devices fills the grid.
void MainWindow::_build_source_panel(QVBoxLayout* column)
{
    device_checks.clear();
    _dev_grid = new QGridLayout;
    auto* source_group = new QGroupBox(tr("声音来源"));
    auto* source_column = new QVBoxLayout(source_group);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sourceScroll"));
    scroll->setWidgetResizable(true);
    // Tab goes to the sources themselves; the list scrolls to the one that has the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::StyledPanel);
    scroll->setStyleSheet(QString::fromUtf8(SCROLL_AREA_SHEET));
    // The list gives up its height first when the window is small, down to two rows, and
    // takes the room a taller window has.
    scroll->setMinimumHeight(SOURCE_LIST_MIN_HEIGHT);
    auto* scroll_content = new QWidget;
    // Named for the sheet: a scroll area fills its content with the system palette otherwise.
    scroll_content->setObjectName(QStringLiteral("sourceList"));
    auto* scroll_column = new QVBoxLayout(scroll_content);
    scroll_column->addLayout(_dev_grid);
    // Gathers the grid's rows at the top.
    scroll_column->addStretch();
    scroll->setWidget(scroll_content);
    source_column->addWidget(scroll);

    auto* source_buttons = new QHBoxLayout;
    btn_volume = new QPushButton(tr("🔊 音量设置"));
    btn_volume->setAccessibleName(tr("音量设置"));
    btn_volume->setStyleSheet(QStringLiteral("background-color: #718096; padding: 5px 12px;"));
    connect(btn_volume, &QPushButton::clicked, this, &MainWindow::_show_volume);
    source_buttons->addWidget(btn_volume);
    source_buttons->addStretch();
    btn_refresh = new QPushButton(tr("🔄 刷新设备"));
    // Named for the sheet, which gives it its edge, dark for the focus on the light face.
    btn_refresh->setObjectName(QStringLiteral("btnRefresh"));
    btn_refresh->setAccessibleName(tr("刷新设备"));
    // Its edge is the application sheet's, which thickens it for the focus.
    btn_refresh->setStyleSheet(
        QStringLiteral("background-color: #e2e8f0; color: #1a365d; padding: 5px 12px; "
                       "font-weight: bold; border-radius: 5px;"));
    connect(btn_refresh, &QPushButton::clicked, this, &MainWindow::_refresh_devices);
    source_buttons->addWidget(btn_refresh);
    source_column->addLayout(source_buttons);
    column->addWidget(source_group);
}

// Format, rate, bit rate, channels, the stop mode and folder, and the settings button. The
// readers of the combo boxes take the current index as a position in the tables, so the items
// stand in the tables' order.
void MainWindow::_build_parameters(QVBoxLayout* column)
{
    auto* param_group = new QGroupBox(tr("录音参数"));
    auto* param_grid = new QGridLayout(param_group);

    param_grid->addWidget(new QLabel(tr("保存格式:")), 0, 0);
    combo_format = new QComboBox;
    combo_format->setAccessibleName(tr("保存格式"));
    for (const OutputFormat& f : output_formats())
        combo_format->addItem(f.display_text);
    combo_format->setCurrentIndex(std::max(0, format_index_for_text(settings.format)));
    // Connected only now, so filling the box triggers nothing; _init_ui's call stands in.
    connect(combo_format, &QComboBox::currentTextChanged, this, &MainWindow::_on_format_changed);
    param_grid->addWidget(combo_format, 0, 1);

    param_grid->addWidget(new QLabel(tr("采样率:")), 0, 2);
    combo_sr = new QComboBox;
    combo_sr->setAccessibleName(tr("采样率"));
    for (int sr : SAMPLE_RATES)
        combo_sr->addItem(QStringLiteral("%1 Hz").arg(sr));
    combo_sr->setCurrentIndex(std::max(0, SAMPLE_RATES.indexOf(settings.sample_rate)));
    param_grid->addWidget(combo_sr, 0, 3);

    param_grid->addWidget(new QLabel(tr("比特率:")), 1, 0);
    combo_br = new QComboBox;
    combo_br->setAccessibleName(tr("比特率"));
    for (int br : BIT_RATES_MP3)
        combo_br->addItem(QStringLiteral("%1 kbps").arg(br));
    combo_br->setCurrentIndex(std::max(0, BIT_RATES_MP3.indexOf(settings.bitrate)));
    param_grid->addWidget(combo_br, 1, 1);

    param_grid->addWidget(new QLabel(tr("声道:")), 1, 2);
    combo_ch = new QComboBox;
    combo_ch->setAccessibleName(tr("声道"));
    combo_ch->addItem(tr("单声道"));
    combo_ch->addItem(tr("立体声"));
    combo_ch->setCurrentIndex(settings.channels == 1 ? 0 : 1);
    param_grid->addWidget(combo_ch, 1, 3);

    lbl_stop_mode = new QLabel(stop_mode_text(settings));
    lbl_stop_mode->setStyleSheet(QString::fromLatin1(SMALL_GREY_STYLE));
    param_grid->addWidget(lbl_stop_mode, 2, 0, 1, 2);
    lbl_save_path = new QLabel(tr("保存至: %1").arg(settings.save_path));
    // A folder called "<b>" is shown as it is, never read as markup.
    lbl_save_path->setTextFormat(Qt::PlainText);
    lbl_save_path->setToolTip(plain_tool_tip(QDir::toNativeSeparators(settings.save_path)));
    lbl_save_path->setStyleSheet(QString::fromLatin1(SMALL_GREY_STYLE));
    param_grid->addWidget(lbl_save_path, 2, 2, 1, 2);

    btn_settings = new QPushButton(tr("⚙ 录音设置"));
    btn_settings->setObjectName(QStringLiteral("btnSettings"));
    btn_settings->setAccessibleName(tr("录音设置"));
    connect(btn_settings, &QPushButton::clicked, this, &MainWindow::_show_settings);
    param_grid->addWidget(btn_settings, 3, 0, 1, 4);
    column->addWidget(param_group);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* button = qobject_cast<QPushButton*>(watched);
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (button && enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (button->isEnabled() && !key->isAutoRepeat())
                button->click();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_update_tab_order()
{
    QList<QWidget*> order { btn_open_folder, btn_record, btn_pause, btn_stop };
    // The sources as the grid shows them, left to right, row by row.
    for (int row = 0; row < _dev_grid->rowCount(); ++row) {
        for (int column = 0; column < _dev_grid->columnCount(); ++column) {
            QLayoutItem* item = _dev_grid->itemAtPosition(row, column);
            if (auto* box = item ? qobject_cast<QCheckBox*>(item->widget()) : nullptr)
                order << box;
        }
    }
    order << btn_volume << btn_refresh << combo_format << combo_sr << combo_br << combo_ch
          << btn_settings;
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void MainWindow::_show_open_folder(const QString& saved_file)
{
    if (saved_file.isEmpty())
        return;
    _open_folder_path = QFileInfo(saved_file).absolutePath();
    const QString folder = QDir::toNativeSeparators(_open_folder_path);
    btn_open_folder->setToolTip(plain_tool_tip(folder));
    btn_open_folder->setAccessibleDescription(folder);
    btn_open_folder->show();
}

void MainWindow::_open_saved_folder()
{
    // The desktop starts the file manager on its own; only a refusal comes back, when no file
    // manager is registered at all. Then the link would do nothing visible, so the line says so
    // under the saved file, once.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(_open_folder_path)))
        return;
    // A folder name has no place to wrap: a long one loses its middle, so that the line fits
    // beside the link (the link's tool tip has it whole).
    const QString text = tr("⚠ 未找到文件管理器，无法打开文件夹: %1");
    const QFontMetrics metrics = status_label->fontMetrics();
    auto* area = findChild<QScrollArea*>(QStringLiteral("statusArea"));
    const int row = area ? area->viewport()->width() : status_label->width();
    const int room = row - btn_open_folder->sizeHint().width() - 8
        - metrics.horizontalAdvance(text.arg(QString()));
    const QString notice = text.arg(metrics.elidedText(QDir::toNativeSeparators(_open_folder_path),
        Qt::ElideMiddle, std::max(room, 12 * metrics.averageCharWidth())));
    if (status_label->text().split(QLatin1Char('\n')).contains(notice))
        return;
    status_label->setText(status_label->text() + QLatin1Char('\n') + notice);
    status_label->setStyleSheet(WARNING_STATUS_STYLE);
}

void MainWindow::_init_menu_bar()
{
    QMenuBar* bar = menuBar();
    bar->setStyleSheet(QString::fromLatin1(MENU_BAR_SHEET));

    QMenu* about_menu = bar->addMenu(tr("关于我们"));
    auto* about_action = new QAction(tr("软件介绍"), this);
    connect(about_action, &QAction::triggered, this, &MainWindow::_show_about_dialog);
    about_menu->addAction(about_action);

    QMenu* guide_menu = bar->addMenu(tr("使用说明"));
    auto* guide_action = new QAction(tr("使用指南"), this);
    connect(guide_action, &QAction::triggered, this, &MainWindow::_open_usage_guide);
    guide_menu->addAction(guide_action);

    // Its title and the languages' own names read the same in every language, so that someone
    // who cannot read the window's language still finds the way to their own.
    QMenu* language_menu = bar->addMenu(QStringLiteral("语言 / Language"));
    language_menu->setObjectName(QStringLiteral("language_menu"));
    auto* choices = new QActionGroup(this);
    const std::pair<const char*, QString> entries[] = {
        { LANGUAGE_AUTO, QStringLiteral("自动 / Auto") },
        { LANGUAGE_CHINESE, QStringLiteral("中文") },
        { LANGUAGE_ENGLISH, QStringLiteral("English") },
    };
    for (const auto& [key, text] : entries) {
        QAction* action = language_menu->addAction(text);
        const QString choice = QLatin1String(key);
        action->setObjectName(QStringLiteral("language_") + choice);
        action->setCheckable(true);
        action->setChecked(settings.language == choice);
        choices->addAction(action);
        connect(action, &QAction::triggered, this, [this, choice] { _choose_language(choice); });
    }
}

void MainWindow::_choose_language(const QString& choice)
{
    if (choice == settings.language)
        return;
    settings.language = choice;
    _store_settings();

    // Said in the window's language and, when it differs, in the one chosen, which the user may
    // read better.
    const char* const text = QT_TR_NOOP("重新启动程序后将使用新的语言。");
    QStringList lines = { tr(text) };
    const UiLanguage chosen = choose_language(choice, QLocale::system().uiLanguages());
    const QString in_chosen = translated_into(chosen, "MainWindow", text);
    if (!lines.contains(in_chosen))
        lines.append(in_chosen);
    show_plain_box(this, QMessageBox::Information, QStringLiteral("语言 / Language"),
        lines.join(QLatin1Char('\n')));
}

void MainWindow::_show_about_dialog()
{
    QMessageBox box(this);
    box.setWindowTitle(tr("关于我们"));
    box.setTextFormat(Qt::RichText);
    box.setIcon(QMessageBox::Information);

    // The address comes from the build; escaped so that it cannot break the markup.
    const QString site = maker_website_url().toString().toHtmlEscaped();
    box.setText(tr("<h3>Vantorel v1.2</h3>"
                   "<p>一款专业的多声源录音工具，支持同时录制麦克风和系统声音。</p>"
                   "<p><b>主要功能：</b></p>"
                   "<ul>"
                   "<li>支持多设备同时录音（麦克风 + 系统声音）</li>"
                   "<li>支持多种格式保存（MP3/WAV/FLAC/WMA/OGG）</li>"
                   "<li>灵活的采样率、声道、比特率设置</li>"
                   "<li>实时音量调节与录音计时</li>"
                   "</ul>"
                   "<p>Keldro官网：<a href=\"%1\">%1</a></p>")
                    .arg(site));

    QPushButton* ok = add_box_button(box, tr("确定"), QMessageBox::AcceptRole);
    ok->setStyleSheet(ok->styleSheet() + QStringLiteral(" padding: 4px 16px;"));

    const auto labels = box.findChildren<QLabel*>();
    for (QLabel* label : labels)
        label->setOpenExternalLinks(true);

    box.exec();
}

void MainWindow::_open_usage_guide()
{
    // A browser that cannot be started is not reported.
    QDesktopServices::openUrl(usage_guide_url(maker_website_url()));
}
