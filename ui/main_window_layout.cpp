#include "app/main_window.h"

#include "app/app_constants.h"
#include "ui/web_links.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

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

const char SMALL_GREY_STYLE[] = "color: #718096; font-size: 11px;";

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

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* main_column = new QVBoxLayout(central);
    main_column->setSpacing(10);
    main_column->setContentsMargins(15, 10, 15, 10);

    // Header row.
    auto* header = new QHBoxLayout;
    auto* title_label = new QLabel(QStringLiteral("🎙 %1").arg(APP_NAME));
    title_label->setObjectName(QStringLiteral("titleLabel"));
    header->addWidget(title_label);
    header->addStretch();
    auto* version_label = new QLabel(QStringLiteral("v%1").arg(APP_VERSION));
    version_label->setStyleSheet(QStringLiteral("color: #a0aec0; font-size: 11px;"));
    header->addWidget(version_label);
    main_column->addLayout(header);

    // Clock row.
    auto* clock_row = new QHBoxLayout;
    timer_label = new QLabel(QStringLiteral("00:00:00"));
    timer_label->setObjectName(QStringLiteral("timerLabel"));
    timer_label->setAlignment(Qt::AlignCenter);
    clock_row->addWidget(timer_label);
    main_column->addLayout(clock_row);

    status_label = new QLabel(QStringLiteral("就绪 - 请选择输入设备后开始录音"));
    status_label->setObjectName(QStringLiteral("statusLabel"));
    status_label->setAlignment(Qt::AlignCenter);
    main_column->addWidget(status_label);

    // Control row: the stretches keep the three buttons together in the middle.
    auto* controls = new QHBoxLayout;
    controls->setSpacing(12);
    controls->addStretch();
    btn_record = new QPushButton(QStringLiteral("● 开始录音"));
    btn_record->setObjectName(QStringLiteral("btnRecord"));
    connect(btn_record, &QPushButton::clicked, this, &MainWindow::_toggle_record);
    controls->addWidget(btn_record);
    btn_pause = new QPushButton(QStringLiteral("⏸ 暂停"));
    btn_pause->setObjectName(QStringLiteral("btnPause"));
    btn_pause->setEnabled(false);
    connect(btn_pause, &QPushButton::clicked, this, &MainWindow::_toggle_pause);
    controls->addWidget(btn_pause);
    btn_stop = new QPushButton(QStringLiteral("⏹ 停止"));
    btn_stop->setObjectName(QStringLiteral("btnStop"));
    btn_stop->setEnabled(false);
    connect(btn_stop, &QPushButton::clicked, this, &MainWindow::_stop_record);
    controls->addWidget(btn_stop);
    controls->addStretch();
    main_column->addLayout(controls);

    // Source panel; _refresh_devices fills the grid.
    device_checks.clear();
    _dev_grid = new QGridLayout;
    auto* source_group = new QGroupBox(QStringLiteral("声音来源"));
    auto* source_column = new QVBoxLayout(source_group);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(140);
    scroll->setMaximumHeight(140);
    scroll->setFrameShape(QFrame::StyledPanel);
    scroll->setStyleSheet(QString::fromUtf8(SCROLL_AREA_SHEET));
    auto* scroll_content = new QWidget;
    auto* scroll_column = new QVBoxLayout(scroll_content);
    scroll_column->addLayout(_dev_grid);
    // Gathers the grid's rows at the top.
    scroll_column->addStretch();
    scroll->setWidget(scroll_content);
    source_column->addWidget(scroll);

    auto* source_buttons = new QHBoxLayout;
    btn_volume = new QPushButton(QStringLiteral("🔊 音量设置"));
    btn_volume->setStyleSheet(QStringLiteral("background-color: #718096; padding: 5px 12px;"));
    connect(btn_volume, &QPushButton::clicked, this, &MainWindow::_show_volume);
    source_buttons->addWidget(btn_volume);
    source_buttons->addStretch();
    btn_refresh = new QPushButton(QStringLiteral("🔄 刷新设备"));
    btn_refresh->setStyleSheet(QStringLiteral(
        "background-color: #e2e8f0; color: #1a365d; padding: 5px 12px; font-weight: bold; "
        "border: 1px solid #cbd5e0; border-radius: 5px;"));
    connect(btn_refresh, &QPushButton::clicked, this, &MainWindow::_refresh_devices);
    source_buttons->addWidget(btn_refresh);
    source_column->addLayout(source_buttons);
    main_column->addWidget(source_group);

    // Parameter group. The readers of the combo boxes take the current index as a position in
    // the tables, so the items stand in the tables' order.
    auto* param_group = new QGroupBox(QStringLiteral("录音参数"));
    auto* param_grid = new QGridLayout(param_group);

    param_grid->addWidget(new QLabel(QStringLiteral("保存格式:")), 0, 0);
    combo_format = new QComboBox;
    for (const auto& entry : FORMAT_MAP)
        combo_format->addItem(entry.first);
    combo_format->setCurrentIndex(0);
    // Connected only now, so filling the box triggers nothing; the call at the end stands in.
    connect(combo_format, &QComboBox::currentTextChanged, this, &MainWindow::_on_format_changed);
    param_grid->addWidget(combo_format, 0, 1);

    param_grid->addWidget(new QLabel(QStringLiteral("采样率:")), 0, 2);
    combo_sr = new QComboBox;
    for (int sr : SAMPLE_RATES)
        combo_sr->addItem(QStringLiteral("%1 Hz").arg(sr));
    combo_sr->setCurrentIndex(SAMPLE_RATES.indexOf(48000));
    param_grid->addWidget(combo_sr, 0, 3);

    param_grid->addWidget(new QLabel(QStringLiteral("比特率:")), 1, 0);
    combo_br = new QComboBox;
    for (int br : BIT_RATES_MP3)
        combo_br->addItem(QStringLiteral("%1 kbps").arg(br));
    combo_br->setCurrentIndex(BIT_RATES_MP3.indexOf(192));
    param_grid->addWidget(combo_br, 1, 1);

    param_grid->addWidget(new QLabel(QStringLiteral("声道:")), 1, 2);
    combo_ch = new QComboBox;
    combo_ch->addItem(QStringLiteral("单声道"));
    combo_ch->addItem(QStringLiteral("立体声"));
    combo_ch->setCurrentIndex(1);
    param_grid->addWidget(combo_ch, 1, 3);

    lbl_stop_mode = new QLabel(QStringLiteral("停止模式: 手动停止"));
    lbl_stop_mode->setStyleSheet(QString::fromLatin1(SMALL_GREY_STYLE));
    param_grid->addWidget(lbl_stop_mode, 2, 0, 1, 2);
    lbl_save_path = new QLabel(QStringLiteral("保存至: %1").arg(settings.save_path));
    lbl_save_path->setStyleSheet(QString::fromLatin1(SMALL_GREY_STYLE));
    param_grid->addWidget(lbl_save_path, 2, 2, 1, 2);

    btn_settings = new QPushButton(QStringLiteral("⚙ 录音设置"));
    btn_settings->setObjectName(QStringLiteral("btnSettings"));
    connect(btn_settings, &QPushButton::clicked, this, &MainWindow::_show_settings);
    param_grid->addWidget(btn_settings, 3, 0, 1, 4);
    main_column->addWidget(param_group);

    _on_format_changed(combo_format->currentText());
}

void MainWindow::_init_menu_bar()
{
    QMenuBar* bar = menuBar();
    bar->setStyleSheet(QString::fromLatin1(MENU_BAR_SHEET));

    QMenu* about_menu = bar->addMenu(QStringLiteral("关于我们"));
    auto* about_action = new QAction(QStringLiteral("软件介绍"), this);
    connect(about_action, &QAction::triggered, this, &MainWindow::_show_about_dialog);
    about_menu->addAction(about_action);

    QMenu* guide_menu = bar->addMenu(QStringLiteral("使用说明"));
    auto* guide_action = new QAction(QStringLiteral("使用指南"), this);
    connect(guide_action, &QAction::triggered, this, &MainWindow::_open_usage_guide);
    guide_menu->addAction(guide_action);
}

void MainWindow::_show_about_dialog()
{
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("关于我们"));
    box.setTextFormat(Qt::RichText);
    box.setIcon(QMessageBox::Information);

    // The address comes from the build; escaped so that it cannot break the markup.
    const QString site = maker_website_url().toString().toHtmlEscaped();
    box.setText(QStringLiteral("<h3>Vantorel v1.2</h3>"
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

    QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    ok->setStyleSheet(QStringLiteral("color: black; padding: 4px 16px;"));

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
