/*
 * Tests the application's style sheet from two sides: as text, against a table of rules and
 * against counts taken from the text, and as drawing, by grabbing real widgets into images and
 * measuring their pixels. The free functions do the measuring: luminance feeds contrast, contrast
 * feeds the text and focus checks, and exact pixel comparison settles whether two renderings are
 * the same. The sheet is installed on the whole application once, before the first test, and the
 * drawing tests rely on it being there. Tests that need the main window keep it in the fixture's
 * shared window member, which is dropped after each test. An intended change to the sheet needs
 * the table, the counts and often the expected colours here changed with it.
 */
#include "tests/support/dark_palette.h"
#include "tests/support/window_test_case.h"
#include "ui/main_window.h"
#include "ui/message_box.h"
#include "ui/settings_dialog.h"
#include "ui/stylesheet.h"
#include "ui/volume_dialog.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSpinBox>
#include <QString>
#include <QStringList>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Rule = std::pair<const char*, std::vector<const char*>>;

// The sheet as it must read, rule by rule.
const std::vector<Rule> EXPECTED_RULES = {
    { "QMainWindow", { "background-color: #f0f4f8;", "color: #2d3748;" } },
    { "QGroupBox",
        { "font-size: 13px;", "font-weight: bold;", "color: #1a365d;", "border: 1px solid #bee3f8;",
            "border-radius: 8px;", "margin-top: 12px;", "padding-top: 18px;",
            "background-color: white;" } },
    { "QGroupBox::title", { "subcontrol-origin: margin;", "left: 12px;", "padding: 0 6px;" } },
    { "QPushButton",
        { "border-radius: 6px;", "padding: 8px 18px;", "font-size: 13px;", "font-weight: bold;",
            "border: none;", "color: white;", "background-color: #3182ce;", "margin: 2px;" } },
    { "QPushButton:disabled", { "background-color: #a0aec0;", "color: #e2e8f0;" } },
    { "QPushButton#btnRecord",
        { "background-color: #e53e3e;", "min-width: 80px;", "min-height: 38px;",
            "font-size: 15px;" } },
    { "QPushButton#btnRecord:hover", { "background-color: #c53030;" } },
    { "QPushButton#btnPause",
        { "background-color: #dd6b20;", "min-width: 80px;", "min-height: 38px;",
            "font-size: 15px;" } },
    { "QPushButton#btnPause:hover", { "background-color: #c05621;" } },
    { "QPushButton#btnStop",
        { "background-color: #4a5568;", "min-width: 80px;", "min-height: 38px;",
            "font-size: 15px;" } },
    { "QPushButton#btnStop:hover", { "background-color: #2d3748;" } },
    { "QPushButton#btnSettings",
        { "background-color: #3182ce;", "min-width: 80px;", "min-height: 38px;" } },
    { "QPushButton#btnSettings:hover", { "background-color: #2b6cb0;" } },
    { "QLabel", { "color: #2d3748;", "font-size: 12px;" } },
    { "QLabel#titleLabel", { "font-size: 20px;", "font-weight: bold;", "color: #1a365d;" } },
    { "QLabel#timerLabel",
        { "font-size: 32px;", "font-weight: bold;", "color: #e53e3e;",
            "font-family: Consolas, monospace;" } },
    { "QLabel#statusLabel", { "font-size: 13px;", "color: #718096;" } },
    { "QComboBox",
        { "border: 1px solid #cbd5e0;", "border-radius: 5px;", "padding: 5px 10px;",
            "background: white;", "font-size: 12px;", "min-width: 120px;", "color: #2d3748;",
            "combobox-popup: 0;" } },
    { "QComboBox:hover", { "border-color: #3182ce;" } },
    { "QComboBox::drop-down", { "border: none;", "width: 24px;" } },
    { "QSpinBox",
        { "border: 1px solid #cbd5e0;", "border-radius: 5px;", "padding: 4px 8px;",
            "background: white;", "font-size: 12px;", "color: #2d3748;" } },
    { "QKeySequenceEdit QLineEdit",
        { "border: 1px solid #cbd5e0;", "border-radius: 5px;", "padding: 4px 8px;",
            "background: white;", "font-size: 12px;", "color: #2d3748;",
            "selection-background-color: #bee3f8;", "selection-color: #1a365d;" } },
    { "QCheckBox", { "font-size: 12px;", "spacing: 6px;", "color: #2d3748;" } },
    { "QCheckBox::indicator",
        { "width: 16px;", "height: 16px;", "border-radius: 3px;", "border: 1px solid #718096;",
            "background-color: white;" } },
    { "QCheckBox::indicator:checked",
        { "background-color: #3182ce;", "border-color: #3182ce;",
            "image: url(:/vantorel/check.png);" } },
    { "QSlider::groove:horizontal",
        { "height: 6px;", "background: #e2e8f0;", "border-radius: 3px;" } },
    { "QSlider::handle:horizontal",
        { "background: #3182ce;", "width: 16px;", "height: 16px;", "margin: -5px 0;",
            "border-radius: 8px;" } },
    { "QSlider::sub-page:horizontal", { "background: #3182ce;", "border-radius: 3px;" } },
    // Added after the rules above.
    { "QPushButton#btnRecord:disabled", { "background-color: #a0aec0;", "color: #e2e8f0;" } },
    { "QPushButton#btnPause:disabled", { "background-color: #a0aec0;", "color: #e2e8f0;" } },
    { "QPushButton#btnStop:disabled", { "background-color: #a0aec0;", "color: #e2e8f0;" } },
    { "QPushButton#btnSettings:disabled", { "background-color: #a0aec0;", "color: #e2e8f0;" } },
    { "QComboBox:disabled", { "background: #edf2f7;", "color: #a0aec0;" } },
    { "QComboBox::down-arrow",
        { "image: url(:/vantorel/arrow_down.png);", "width: 10px;", "height: 5px;" } },
    { "QComboBox::down-arrow:disabled", { "image: url(:/vantorel/arrow_down_disabled.png);" } },
    { "QSpinBox:disabled", { "background: #edf2f7;", "color: #a0aec0;" } },
    { "QSpinBox::up-button",
        { "subcontrol-origin: border;", "subcontrol-position: top right;", "width: 18px;",
            "border: none;" } },
    { "QSpinBox::down-button",
        { "subcontrol-origin: border;", "subcontrol-position: bottom right;", "width: 18px;",
            "border: none;" } },
    { "QSpinBox::up-arrow",
        { "image: url(:/vantorel/arrow_up.png);", "width: 8px;", "height: 4px;" } },
    { "QSpinBox::up-arrow:disabled", { "image: url(:/vantorel/arrow_up_disabled.png);" } },
    { "QSpinBox::down-arrow",
        { "image: url(:/vantorel/arrow_down.png);", "width: 10px;", "height: 5px;" } },
    { "QSpinBox::down-arrow:disabled", { "image: url(:/vantorel/arrow_down_disabled.png);" } },
    { "QMessageBox QPushButton",
        { "background-color: #e2e8f0;", "color: #1a202c;", "border: 1px solid #a0aec0;",
            "min-width: 64px;", "padding: 6px 16px;" } },
    { "QMessageBox QPushButton:hover", { "background-color: #cbd5e0;" } },
    { "QMessageBox QPushButton:default", { "border: 1px solid #3182ce;" } },
    // Dialogs, focus frames, radio buttons, item views, scroll bars, text boxes, tool tips
    // and menus, each with its text colour beside its background.
    { "QDialog", { "background-color: #f0f4f8;", "color: #2d3748;" } },
    { "QComboBox:focus", { "border: 2px solid #2b6cb0;", "padding: 4px 9px;" } },
    { "QSpinBox:focus", { "border: 2px solid #2b6cb0;", "padding: 3px 7px;" } },
    { "QKeySequenceEdit QLineEdit:focus", { "border: 2px solid #2b6cb0;", "padding: 3px 7px;" } },
    { "QPushButton:focus", { "margin: 0px;", "border: 2px solid #1a365d;" } },
    { "QPushButton#btnRefresh", { "border: 1px solid #cbd5e0;" } },
    { "RecoveryDialog QPushButton", { "border: 1px solid #a0aec0;" } },
    { "QMessageBox QPushButton:focus", { "margin: 1px;", "border: 2px solid #1a365d;" } },
    { "QPushButton#btnRefresh:focus", { "margin: 1px;", "border: 2px solid #1a365d;" } },
    { "RecoveryDialog QPushButton:focus", { "margin: 1px;", "border: 2px solid #1a365d;" } },
    { "QCheckBox:focus", { "outline: 1px solid #2b6cb0;" } },
    { "QRadioButton:focus", { "outline: 1px solid #2b6cb0;" } },
    { "QRadioButton", { "font-size: 12px;", "spacing: 6px;", "color: #2d3748;" } },
    { "QRadioButton::indicator",
        { "width: 14px;", "height: 14px;", "border-radius: 8px;", "border: 1px solid #718096;",
            "background-color: white;" } },
    { "QRadioButton::indicator:checked",
        { "border-color: #3182ce;", "image: url(:/vantorel/radio_dot.png);" } },
    { "QAbstractItemView",
        { "background-color: white;", "color: #2d3748;", "selection-background-color: #bee3f8;",
            "selection-color: #1a365d;" } },
    { "QComboBox QAbstractItemView", { "border: 1px solid #cbd5e0;" } },
    { "QScrollBar:vertical", { "background: #f0f4f8;", "width: 10px;", "border-radius: 5px;" } },
    { "QScrollBar:horizontal", { "background: #f0f4f8;", "height: 10px;", "border-radius: 5px;" } },
    { "QScrollBar::handle",
        { "background: #a0aec0;", "border-radius: 5px;", "min-height: 20px;",
            "min-width: 20px;" } },
    { "QScrollBar::add-line, QScrollBar::sub-line", { "width: 0px;", "height: 0px;" } },
    { "QScrollBar::add-page, QScrollBar::sub-page", { "background: none;" } },
    { "QTextEdit", { "background-color: white;", "color: #2d3748;" } },
    { "QToolTip",
        { "background-color: white;", "color: #2d3748;", "border: 1px solid #cbd5e0;",
            "padding: 4px;" } },
    { "QMenu", { "background-color: white;", "color: #2d3748;", "border: 1px solid #bee3f8;" } },
    { "QMenu::item:selected", { "background-color: #bee3f8;", "color: #1a365d;" } },
    { "QMenu::item:disabled", { "color: #a0aec0;" } },
};

// WCAG's relative luminance and contrast ratio: 4.5 is what normal text needs, 3 what a
// frame or an outline needs to be seen against what surrounds it.
double luminance(const QColor& c)
{
    // Undoes the gamma of one channel, given as 0 to 1. Very dark values take the straight branch
    // and the rest the power curve: 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4, about 0.21, so a
    // channel at half its value gives far less than half the light.
    auto channel
        = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white gives 1 and black 0, and green counts for the most. Alpha
    // plays no part.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The most common colour of an area: the background behind whatever is drawn on it.
QColor background_of(const QImage& img, const QRect& area)
{
    // Counts exact colours, so the blended pixels at a glyph's edges are spread over many small
    // entries and do not add up against the flat background.
    std::map<QRgb, int> counts;
    // Clipping keeps pixel() inside the image. An area wholly outside it leaves nothing to count,
    // and the function then returns opaque black, made from the initial 0.
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[img.pixel(x, y)];
    QRgb best = 0;
    // Starting at -1 lets the first entry win whatever its count. The comparison is strict and the
    // map is ordered by colour value, so on a tie the lower value is kept and the result does not
    // vary from run to run.
    int most = -1;
    for (const auto& [rgb, n] : counts) {
        if (n > most) {
            best = rgb;
            most = n;
        }
    }
    return QColor::fromRgb(best);
}

// How well the text of an area stands out: the contrast between its background and the pixel
// that differs from it most (the core of a glyph's stroke).
double text_contrast(const QImage& img, const QRect& area)
{
    // The background is measured rather than passed in, so the area must hold more background than
    // text. It should also be free of borders, arrows and indicators: one such pixel of strong
    // contrast would be taken for the text and hide a text that is hard to read.
    const QColor bg = background_of(img, area);
    // 1 is the lowest contrast there is, so an area without text, or an empty one, reports 1 and
    // fails a check for 4.5.
    double best = 1.0;
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            best = std::max(best, contrast(img.pixelColor(x, y), bg));
    return best;
}

// Pixels of `after` that stand out from `before` at the same place by at least `ratio`.
QVector<QPoint> changed(const QImage& before, const QImage& after, double ratio)
{
    // Collects the points row by row, in the coordinates the two images share. The contrast is
    // taken between before and after, not between a pixel and its neighbours, so a frame counts
    // only where it differs enough from what it covers. A change of hue at about the same
    // lightness is left out.
    QVector<QPoint> points;
    const QRect r = before.rect().intersected(after.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= ratio)
                points.append({ x, y });
    return points;
}

// A frame, not a dot or a shifted glyph: the points cover at least half of the edges of the
// rectangle around them, and that rectangle at least half the widget each way.
bool is_frame(const QVector<QPoint>& points, const QSize& widget)
{
    // No changed pixel means no frame, and the call to first() below needs at least one point.
    if (points.isEmpty())
        return false;
    // Grows from the first point to the smallest rectangle holding all of them. Each point is
    // added as a 1 by 1 rectangle, because a QRect of no size would not widen the union.
    QRect box(points.first(), QSize(1, 1));
    for (const QPoint& p : points)
        box |= QRect(p, QSize(1, 1));
    // Rejects small marks before their edges are looked at. For a widget of 100 by 40, the box
    // must be at least 50 wide and 20 high, so a dot or a single underline stops here.
    if (box.width() < widget.width() / 2 || box.height() < widget.height() / 2)
        return false;
    // Each point is counted once, even in a corner where it is near two edges. The three pixels of
    // tolerance leave room for a thicker frame and for rounded corners, whose pixels lie a little
    // inside the box.
    int on_edges = 0;
    for (const QPoint& p : points) {
        const bool near_x = p.x() - box.left() < 3 || box.right() - p.x() < 3;
        const bool near_y = p.y() - box.top() < 3 || box.bottom() - p.y() < 3;
        on_edges += near_x || near_y ? 1 : 0;
    }
    // Width plus height is half the way round the box. For a box of 100 by 40 the limit is 140
    // points, while a complete frame one pixel thick has 276, so gaps are allowed but a few
    // scattered points are not enough.
    return on_edges >= box.width() + box.height();
}

// The images of two renderings differ in this many pixels.
int differing_pixels(const QImage& a, const QImage& b)
{
    // Images of different sizes cannot be compared pixel by pixel, so every pixel of both counts
    // as different, which gives a number above zero as soon as one of them has any pixels. Two
    // null images have equal sizes and give 0, which is why the callers check for null images
    // first.
    if (a.size() != b.size())
        return a.width() * a.height() + b.width() * b.height();
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    return n;
}

// Builds the whole sheet from the table, in the layout the real text must have: an empty first
// line, the selector followed by a space and a brace, declarations indented by four spaces, and a
// closing brace on its own line. Spacing is therefore tested along with the content.
QString expected_text()
{
    QString text = QStringLiteral("\n");
    for (const Rule& rule : EXPECTED_RULES) {
        // The entry for QMenu::item:disabled, with its one declaration, becomes three lines:
        // "QMenu::item:disabled {", then "    color: #a0aec0;", then "}". No blank line separates
        // the rules, and their order in the table is their order in the text.
        text += QString::fromLatin1(rule.first) + QStringLiteral(" {\n");
        for (const char* decl : rule.second)
            text += QStringLiteral("    ") + QString::fromLatin1(decl) + QLatin1Char('\n');
        text += QStringLiteral("}\n");
    }
    return text;
}

} // namespace

// Qt Test runs the private slots below as tests, once for each row where a slot of the same name
// ending in _data supplies rows. The base class provides the seams, the fake audio backend and the
// window member that the window tests use. The static helpers at the end read single facts off an
// image.
class TestStylesheet : public WindowTestCase {
    Q_OBJECT

private slots:
    void text_matches_exactly()
    {
        const QString actual = QString::fromUtf8(STYLESHEET);
        const QString expected = expected_text();
        // Line by line first: a mismatch then names the line that differs.
        QCOMPARE(actual.split(QLatin1Char('\n')), expected.split(QLatin1Char('\n')));
        // Compares the joined text as well, so the check does not rest on the split lists alone.
        QCOMPARE(actual, expected);
    }

    // Counted from the text itself, independently of the table above.
    void counts_rules_and_declarations()
    {
        // The numbers are written out by hand, so a rule dropped from both the sheet and the table
        // is still noticed. Adding a rule with three declarations means raising 72 to 73 and 198
        // to 201 here, besides the new entry in the table.
        const QString sheet = QString::fromUtf8(STYLESHEET);
        QVERIFY(sheet.startsWith(QLatin1Char('\n')));
        QVERIFY(sheet.endsWith(QStringLiteral("}\n")));
        // The multiline option makes the two anchors match at each line rather than only at the
        // ends of the text. A selector list such as the one for add-line and sub-line stands on
        // one line and counts as one rule.
        const int rules = sheet.count(QRegularExpression(
            QStringLiteral("^\\S[^\\n]* \\{$"), QRegularExpression::MultilineOption));
        const int declarations = sheet.count(QRegularExpression(
            QStringLiteral("^    [a-z-]+: [^\\n]+;$"), QRegularExpression::MultilineOption));
        QCOMPARE(rules, 72);
        QCOMPARE(declarations, 198);
        // Counts the bare characters too. A rule squeezed onto one line would slip past the
        // patterns above, but its braces and semicolons would still raise these totals and show
        // the mismatch.
        QCOMPARE(sheet.count(QLatin1Char('{')), 72);
        QCOMPARE(sheet.count(QLatin1Char('}')), 72);
        QCOMPARE(sheet.count(QLatin1Char(';')), 198);
    }

    // Qt Test calls this before the first test, wherever it stands in the class, and skips the
    // tests if it fails. The sheet is set on the application rather than on a widget, so top-level
    // windows and popups created later get it as well.
    void initTestCase()
    {
        QVERIFY(take_seams());
        qApp->setStyleSheet(QString::fromUtf8(STYLESHEET));
    }
    // Runs after each test and each data row, also after one that a failed check has left early,
    // so a window still held in the member does not reach the next test.
    void cleanup() { drop_window(); }
    void cleanupTestCase() { give_back_seams(); }

    // What the user sees: a disabled control button is grey, an enabled one keeps its colour.
    void named_buttons_dim_when_disabled_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("enabled_face");
        QTest::newRow("record") << QStringLiteral("btnRecord") << QColor(0xe53e3e);
        QTest::newRow("pause") << QStringLiteral("btnPause") << QColor(0xdd6b20);
        QTest::newRow("stop") << QStringLiteral("btnStop") << QColor(0x4a5568);
        QTest::newRow("settings") << QStringLiteral("btnSettings") << QColor(0x3182ce);
    }
    // A selector with an object name outweighs QPushButton:disabled, so without a disabled rule of
    // its own each named button would keep its colour when switched off. The button is read in
    // both states to catch that.
    void named_buttons_dim_when_disabled()
    {
        QFETCH(QString, name);
        QFETCH(QColor, enabled_face);
        QWidget host;
        auto* button = new QPushButton(QStringLiteral("按钮"), &host);
        button->setObjectName(name);
        // The widgets are not shown here. Grabbing renders a hidden widget as well, but the button
        // needs a sensible size first for the sampled point to fall on its face.
        button->adjustSize();
        host.adjustSize();

        QCOMPARE(face(button), enabled_face);
        button->setEnabled(false);
        QCOMPARE(face(button), QColor(0xa0aec0));
        // The grey face alone would not show that the text changed, so the disabled text colour
        // must also appear, as an exact match, somewhere in the picture.
        const QImage disabled = button->grab().toImage();
        QVERIFY(contains_colour(disabled, disabled.rect(), QColor(0xe2e8f0)));
    }

    // The arrows are drawn by the sheet; without them these areas are plain white.
    void combo_and_spin_boxes_show_arrows_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QColor>("arrow");
        QTest::newRow("enabled") << true << QColor(0x4a5568);
        QTest::newRow("disabled") << false << QColor(0xa0aec0);
    }
    void combo_and_spin_boxes_show_arrows()
    {
        QFETCH(bool, enabled);
        QFETCH(QColor, arrow);
        QWidget host;
        auto* combo = new QComboBox(&host);
        combo->addItem(QStringLiteral("MP3 (.mp3)"));
        combo->setEnabled(enabled);
        combo->adjustSize();
        const QImage c = combo->grab().toImage();
        // 24 is the width the sheet gives the drop-down part, so only the right end of the box is
        // searched and the item's text cannot be mistaken for an arrow.
        QVERIFY2(points_down(row_widths(c, QRect(c.width() - 24, 0, 24, c.height()), arrow)),
            "no down arrow in the combo box's drop-down area");

        auto* spin = new QSpinBox(&host);
        spin->setEnabled(enabled);
        spin->adjustSize();
        const QImage sp = spin->grab().toImage();
        // The up button lies in the top half and the down button in the bottom half. With an odd
        // height the spare row goes to the lower part: 25 rows are split into 12 and 13.
        const int half = sp.height() / 2;
        QVERIFY2(points_down(row_widths(sp, QRect(sp.width() - 18, 0, 18, half), arrow), true),
            "no up arrow");
        QVERIFY2(points_down(
                     row_widths(sp, QRect(sp.width() - 18, half, 18, sp.height() - half), arrow)),
            "no down arrow");
    }

    // A box button keeps its inline black text and gets a face and an edge from the sheet.
    void message_box_buttons_have_a_face_and_an_edge()
    {
        QMessageBox box;
        box.setText(QStringLiteral("请先选择至少一个输入设备"));
        // Both buttons get the same inline text colour, but only one is the default. That lets the
        // test tell the plain edge from the default button's blue one.
        QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        ok->setStyleSheet(QStringLiteral("color: black;"));
        QPushButton* other = box.addButton(QStringLiteral("否"), QMessageBox::RejectRole);
        other->setStyleSheet(QStringLiteral("color: black;"));
        box.setDefaultButton(ok);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // Without the focus frame, which the box gives its default button.
        ok->clearFocus();
        // Focus changes can arrive through the event loop, so the condition is polled. A button
        // still focused would have a margin of 1 and a border of 2, putting the focus colour on
        // pixel 2, where the edge is read below.
        QTRY_VERIFY(!ok->hasFocus() && !other->hasFocus());

        QCOMPARE(face(other), QColor(0xe2e8f0));
        // The edge lies inside the two pixels of margin that a focus frame would fill.
        QCOMPARE(other->grab().toImage().pixelColor(2, other->height() / 2), QColor(0xa0aec0));
        QCOMPARE(ok->grab().toImage().pixelColor(2, ok->height() / 2), QColor(0x3182ce));
        QVERIFY(contains_colour(ok->grab().toImage(), QRect(QPoint(0, 0), ok->size()), Qt::black));
    }

    // The item under the pointer (or picked by the keys) in a combo box's list is marked, and
    // its text stays readable on the mark, whatever the system palette.
    void combo_popup_marks_the_current_item_readably_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("system palette") << false;
        QTest::newRow("dark palette") << true;
    }
    void combo_popup_marks_the_current_item_readably()
    {
        QFETCH(bool, dark);
        // Optional because only the dark row replaces the palette. It is declared before the host,
        // so it is destroyed after the host and its combo box, and the palette stays in place for
        // as long as they exist.
        std::optional<ScopedPalette> palette;
        if (dark)
            palette.emplace(dark_palette());
        QWidget host;
        auto* combo = new QComboBox(&host);
        combo->addItems({ QStringLiteral("MP3 (.mp3)"), QStringLiteral("WAV (.wav)"),
            QStringLiteral("FLAC (.flac)") });
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        combo->showPopup();
        QAbstractItemView* view = combo->view();
        QTRY_VERIFY(view->isVisible());
        // Row 1 is marked through the view, which stands in for the pointer or the keys. Row 2
        // stays unmarked and serves as the plain item to compare with.
        view->setCurrentIndex(combo->model()->index(1, 0));

        // visualRect() gives viewport coordinates, so the viewport is grabbed and not the view,
        // whose frame could shift the rectangles.
        const QImage img = view->viewport()->grab().toImage();
        const QRect marked = view->visualRect(combo->model()->index(1, 0));
        const QRect plain = view->visualRect(combo->model()->index(2, 0));
        QVERIFY(!marked.isEmpty() && !plain.isEmpty());
        QVERIFY2(text_contrast(img, marked) >= 4.5,
            qPrintable(QStringLiteral("marked item: %1").arg(text_contrast(img, marked))));
        QVERIFY2(text_contrast(img, plain) >= 4.5,
            qPrintable(QStringLiteral("plain item: %1").arg(text_contrast(img, plain))));
        // Readable text alone would also pass if the mark were missing, so the two backgrounds
        // must differ as well.
        QVERIFY2(background_of(img, marked) != background_of(img, plain),
            "the current item is not marked");
        combo->hidePopup();
    }

    // The sheet's boxes keep their colours and their text under a dark system palette: combo
    // and spin boxes, radio buttons and check boxes, labels and lists are drawn exactly as under
    // the light one, and their text reads well.
    void controls_ignore_a_dark_palette()
    {
        struct Shot {
            QImage image;
            std::vector<std::pair<QString, QRect>> texts; // where each control's text is
        };
        // Builds the same dialog from scratch under the given palette and returns its picture with
        // the places of its texts. The contents are fixed, so the palette is the one thing that
        // changes between two calls. The palette object comes before the dialog and so outlives
        // it.
        auto render = [](const QPalette& palette) {
            ScopedPalette scoped(palette);
            QDialog dialog;
            auto* column = new QVBoxLayout(&dialog);
            auto* group = new QGroupBox(QStringLiteral("自动停止设置"));
            auto* inner = new QVBoxLayout(group);
            auto* combo = new QComboBox;
            combo->addItem(QStringLiteral("MP3 (.mp3)"));
            auto* spin = new QSpinBox;
            spin->setSuffix(QStringLiteral(" 秒"));
            spin->setValue(5);
            auto* radio = new QRadioButton(QStringLiteral("手动停止录音"));
            radio->setChecked(true);
            auto* other = new QRadioButton(QStringLiteral("到指定时间自动停止"));
            auto* box = new QCheckBox(QStringLiteral("🎤 Mic [ALSA]"));
            box->setChecked(true);
            auto* list = new QListWidget;
            list->addItem(QStringLiteral("2024-03-07 10:00:00  00:05:00  Mic"));
            list->setFixedHeight(40);
            for (QWidget* w : std::initializer_list<QWidget*> { combo, spin, radio, other, box })
                inner->addWidget(w);
            column->addWidget(group);
            auto* label = new QLabel(QStringLiteral("调节各输入源的录音音量："));
            column->addWidget(label);
            column->addWidget(list);
            dialog.show();
            // QVERIFY leaves a function by a plain return, which does not fit a lambda that
            // returns a value. A null image carries the failure out instead, and the caller checks
            // for it.
            if (!QTest::qWaitForWindowExposed(&dialog))
                return Shot {};

            Shot shot { dialog.grab().toImage(), {} };
            // The picture is of the whole dialog, so each rectangle is moved from its control's
            // coordinates to the dialog's. Only the corner needs mapping, as the size stays the
            // same.
            auto at = [&dialog](QWidget* w, const QRect& r) {
                return QRect(w->mapTo(&dialog, r.topLeft()), r.size());
            };
            // Clear of the edges, the arrows and the indicators.
            shot.texts.push_back({ "combo", at(combo, combo->rect().adjusted(3, 3, -26, -3)) });
            // The sheet gives the spin box's buttons 18 pixels, so 20 are cut off on the right.
            // The combo box above loses 26 for its 24 pixel drop-down part. An arrow left inside
            // could pass for readable text.
            shot.texts.push_back({ "spin", at(spin, spin->rect().adjusted(3, 3, -20, -3)) });
            for (QAbstractButton* b :
                std::initializer_list<QAbstractButton*> { radio, other, box }) {
                // initFrom() fills in what each widget has in common, such as state, rectangle and
                // font, but not the label, so the text is set by hand. The style then returns the
                // part beside the indicator, and the tick or dot stays out of the contrast
                // measurement.
                QStyleOptionButton opt;
                opt.initFrom(b);
                opt.text = b->text();
                const QStyle::SubElement contents = qobject_cast<QRadioButton*>(b)
                    ? QStyle::SE_RadioButtonContents
                    : QStyle::SE_CheckBoxContents;
                shot.texts.push_back(
                    { b->text(), at(b, b->style()->subElementRect(contents, &opt, b)) });
            }
            shot.texts.push_back({ "label", at(label, label->rect()) });
            shot.texts.push_back(
                { "list", at(list->viewport(), list->visualItemRect(list->item(0))) });
            return shot;
        };

        const Shot light = render(QApplication::palette());
        const Shot dark = render(dark_palette());
        QVERIFY(!light.image.isNull() && !dark.image.isNull());
        // Contrast is checked before the pixel comparison, so a failure names the control that
        // became unreadable. Checking the dark picture is enough, since the comparison after the
        // loop demands that the light one be identical.
        for (const auto& [what, area] : dark.texts) {
            const double c = text_contrast(dark.image, area);
            QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("%1: contrast %2").arg(what).arg(c)));
        }
        QCOMPARE(differing_pixels(light.image, dark.image), 0);
    }

    // The window and its dialogs, built under a dark system palette, look as they do under the
    // light one.
    void window_and_dialogs_ignore_a_dark_palette_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("main window") << "main";
        QTest::newRow("settings dialog") << "settings";
        QTest::newRow("volume dialog") << "volume";
        QTest::newRow("message box") << "box";
    }
    void window_and_dialogs_ignore_a_dark_palette()
    {
        QFETCH(QString, what);
        FakeAudioBackend& backend = new_backend();
        const int alsa = backend.add_host_api(QStringLiteral("ALSA"));
        backend.add_device(QStringLiteral("USB Mic"), alsa, 1);
        backend.add_device(QStringLiteral("Monitor of Built-in Audio"), alsa, 2);

        // Builds, shows, grabs and destroys one window or dialog under the given palette. The main
        // window is created in each case, because the settings and volume dialogs are constructed
        // from its members. Its first device is ticked beforehand, so that the pictures have a
        // selection in them.
        auto render = [&](const QPalette& palette) {
            ScopedPalette scoped(palette);
            m_window = std::make_unique<MainWindow>();
            m_window->device_checks.first()->setChecked(true);
            std::unique_ptr<QWidget> shown;
            if (what == QLatin1String("main")) {
                m_window->show();
            } else if (what == QLatin1String("settings")) {
                shown = std::make_unique<SettingsDialog>(m_window->settings);
            } else if (what == QLatin1String("volume")) {
                shown = std::make_unique<VolumeDialog>(
                    m_window->selected_devices, m_window->device_volumes);
            } else {
                auto box = std::make_unique<QMessageBox>();
                box->setText(QStringLiteral("请先选择至少一个输入设备"));
                box->setIcon(QMessageBox::Information);
                add_box_button(*box, QStringLiteral("确定"), QMessageBox::AcceptRole);
                shown = std::move(box);
            }
            // For the main window the pointer to a dialog stays empty, and the window itself is
            // what gets grabbed.
            QWidget* target = shown ? shown.get() : m_window.get();
            target->show();
            const bool exposed = QTest::qWaitForWindowExposed(target);
            const QImage image = exposed ? target->grab().toImage() : QImage();
            // The picture is already taken. The dialog goes before the window whose members it was
            // constructed from, and both go before the palette object leaves its scope.
            shown.reset();
            m_window.reset();
            return image;
        };
        const QImage light = render(QApplication::palette());
        const QImage dark = render(dark_palette());
        QVERIFY(!light.isNull() && !dark.isNull());
        // A bare count says little about what changed, so when the environment variable names a
        // directory both pictures are saved there, for example as settings_light.png and
        // settings_dark.png. They are written before QFAIL, which ends the function.
        if (const int n = differing_pixels(light, dark)) {
            const QString dir = qEnvironmentVariable("VANTOREL_TEST_IMAGES");
            if (!dir.isEmpty()) {
                light.save(QDir(dir).filePath(what + QStringLiteral("_light.png")));
                dark.save(QDir(dir).filePath(what + QStringLiteral("_dark.png")));
            }
            QFAIL(qPrintable(QStringLiteral("%1 pixels differ").arg(n)));
        }
    }

    // A ticked box shows a tick, light on its blue face; an unticked one has an edge that stands
    // out from the white behind it.
    void ticked_box_shows_a_tick()
    {
        QWidget host;
        // A declaration without a selector applies to the host and to its children, so the check
        // boxes stand on white too, the colour the edge is measured against further down.
        host.setStyleSheet(QStringLiteral("background: white;"));
        auto* column = new QVBoxLayout(&host);
        auto* ticked = new QCheckBox(QStringLiteral("🎤 Mic [ALSA]"));
        ticked->setChecked(true);
        auto* unticked = new QCheckBox(QStringLiteral("🔊 Monitor [系统声音]"));
        column->addWidget(ticked);
        column->addWidget(unticked);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        auto indicator = [](QCheckBox* box) {
            QStyleOptionButton opt;
            opt.initFrom(box);
            return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
        };
        // Inside the edge: light pixels on the blue face, over several rows and columns.
        const QImage t = ticked->grab().toImage();
        // Two pixels are taken off each side because the border is one pixel wide, which leaves
        // the blue face and the tick on it.
        const QRect face = indicator(ticked).adjusted(2, 2, -2, -2);
        QCOMPARE(background_of(t, face), QColor(0x31, 0x82, 0xce));
        QSet<int> rows;
        QSet<int> columns;
        for (int y = face.top(); y <= face.bottom(); ++y)
            for (int x = face.left(); x <= face.right(); ++x)
                if (contrast(t.pixelColor(x, y), QColor(0x31, 0x82, 0xce)) >= 3.0) {
                    rows.insert(y);
                    columns.insert(x);
                }
        // Counts distinct rows and columns, not pixels, so the mark has to extend both ways. A
        // horizontal bar 10 pixels long fills ten columns but just one row and fails.
        QVERIFY2(rows.size() >= 5 && columns.size() >= 7,
            qPrintable(QStringLiteral("tick spans %1 rows, %2 columns")
                           .arg(rows.size())
                           .arg(columns.size())));

        // The edge, on the middle row of the indicator, against the white beside it.
        const QImage u = unticked->grab().toImage();
        const QRect box = indicator(unticked);
        // The middle row keeps clear of the rounded corners, where the border is blended with
        // white. The sheet's border colour has a contrast of about 4.0 against white. Three
        // columns are searched, so the edge need not sit exactly on the first one.
        const int y = box.center().y();
        double edge = 1.0;
        for (int x = box.left(); x < box.left() + 3; ++x)
            edge = std::max(edge, contrast(u.pixelColor(x, y), Qt::white));
        QVERIFY2(edge >= 3.0, qPrintable(QStringLiteral("edge contrast %1").arg(edge)));
    }

    // Keyboard focus shows as a frame that stands out from what it is drawn on, on the light and
    // the coloured controls alike.
    void focus_frame_is_visible_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::newRow("combo box") << "combo"
                                   << "";
        QTest::newRow("spin box") << "spin"
                                  << "";
        QTest::newRow("record button") << "button"
                                       << "btnRecord";
        QTest::newRow("pause button") << "button"
                                      << "btnPause";
        QTest::newRow("stop button") << "button"
                                     << "btnStop";
        QTest::newRow("settings button") << "button"
                                         << "btnSettings";
        QTest::newRow("plain button") << "button"
                                      << "";
        QTest::newRow("window's refresh button (light face)") << "window"
                                                              << "btnRefresh";
        QTest::newRow("window's settings button") << "window"
                                                  << "btnSettings";
        QTest::newRow("no button (light face)") << "no"
                                                << "";
        QTest::newRow("check box") << "check"
                                   << "";
        QTest::newRow("radio button") << "radio"
                                      << "";
    }
    // Takes two pictures of the same place, one with the focus on another widget and one with it
    // on the target, and asks whether the pixels that changed form a frame. The kind decides how
    // the target is made: on its own in a small host, in a button box, or as part of the real main
    // window.
    void focus_frame_is_visible()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QWidget own_host;
        // The selector names the host alone, so its white background does not reach the controls
        // and change how the application's sheet draws them.
        own_host.setStyleSheet(QStringLiteral("QWidget#host { background: white; }"));
        own_host.setObjectName(QStringLiteral("host"));
        QWidget* host = &own_host;
        auto* column = new QVBoxLayout(&own_host);
        // Holds the focus while the first picture is taken. Without another widget to take it, the
        // target could already be focused then and the two pictures would be the same.
        QWidget* parking = new QPushButton(QStringLiteral("别处"));
        column->addWidget(parking);
        QWidget* target = nullptr;
        if (kind == QLatin1String("window")) {
            new_backend();
            m_window = std::make_unique<MainWindow>();
            host = m_window.get();
            parking = m_window->combo_format;
            target = m_window->findChild<QPushButton*>(name);
        } else if (kind == QLatin1String("combo")) {
            auto* combo = new QComboBox;
            combo->addItem(QStringLiteral("MP3 (.mp3)"));
            target = combo;
        } else if (kind == QLatin1String("spin")) {
            target = new QSpinBox;
        } else if (kind == QLatin1String("check")) {
            target = new QCheckBox(QStringLiteral("🎤 Mic [ALSA]"));
        } else if (kind == QLatin1String("radio")) {
            target = new QRadioButton(QStringLiteral("手动停止录音"));
        } else if (kind == QLatin1String("no")) {
            QDialogButtonBox* buttons = make_yes_no_buttons(&own_host);
            target = buttons->findChild<QPushButton*>(QStringLiteral("btnNo"));
            column->addWidget(buttons);
        } else {
            target = new QPushButton(QStringLiteral("● 开始录音"));
            target->setObjectName(name);
        }
        // The lookups by object name give null when no such button exists, so this check comes
        // before the pointer is used.
        QVERIFY(target);
        // Buttons found in the main window or the button box already have a parent and a place.
        // Adding them here would pull them out of their own layout.
        if (!target->parentWidget())
            column->addWidget(target);
        host->show();
        // A widget reports having the focus only while its window is the active one, so the focus
        // checks below depend on this step.
        QApplication::setActiveWindow(host);
        QVERIFY(QTest::qWaitForWindowActive(host));

        // Where the window's page scrolls on the test's small screen, the control is brought
        // into view first, as a user would see it before giving it the focus.
        if (auto* page = host->findChild<QScrollArea*>(QStringLiteral("pageScroll"))) {
            page->ensureWidgetVisible(target);
            QCoreApplication::processEvents();
        }
        // Taken from the window, so that what lies around the control is in the picture too.
        const QRect area(target->mapTo(host, QPoint(0, 0)), target->size());
        parking->setFocus();
        QTRY_VERIFY(parking->hasFocus());
        const QImage unfocused = host->grab(area).toImage();
        // The tab reason makes this count as focus given by the keyboard, the case the frame is
        // meant for.
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());
        const QImage focused = host->grab(area).toImage();
        QVERIFY2(is_frame(changed(unfocused, focused, 3.0), target->size()),
            "no frame that stands out 3:1 from what lies under it");
    }

private:
    // The button's own colour, read off the padding above its text.
    static QColor face(QWidget* w)
    {
        // Row 3 lies just inside the face for both kinds of button. The margin takes rows 0 and 1.
        // A message box button has its border on row 2, and a button without a border starts its
        // face there. The padding keeps the text further down.
        const QImage img = w->grab().toImage();
        return img.pixelColor(img.width() / 2, 3);
    }
    // How many pixels of the colour each row of the area holds, rows without any left out.
    static QList<int> row_widths(const QImage& img, const QRect& area, const QColor& colour)
    {
        // The match is exact, so blended pixels at an arrow's slanted sides are not counted.
        // Dropping the empty rows lets the caller pass a whole button area: rows holding 0, 0, 9,
        // 7, 5 and 0 give 9, 7, 5.
        QList<int> widths;
        const QRect r = area.intersected(img.rect());
        for (int y = r.top(); y <= r.bottom(); ++y) {
            int n = 0;
            for (int x = r.left(); x <= r.right(); ++x)
                n += img.pixelColor(x, y) == colour ? 1 : 0;
            if (n > 0)
                widths.append(n);
        }
        return widths;
    }
    // A triangle: at least three rows, each narrower than the one before (after, for `up`).
    static bool points_down(QList<int> widths, bool up = false)
    {
        // Turning the list round makes an upward arrow read like a downward one, so 5, 7, 9 is
        // tested as 9, 7, 5. The list is passed by value, and the caller's copy is not touched.
        if (up)
            std::reverse(widths.begin(), widths.end());
        if (widths.size() < 3)
            return false;
        for (int i = 1; i < widths.size(); ++i)
            if (widths[i] >= widths[i - 1])
                return false;
        return true;
    }
    // Stops at the first exact match. For text this needs at least one pixel of the pure colour,
    // as in the core of a stroke, since blended edge pixels do not match. An area outside the
    // image gives false.
    static bool contains_colour(const QImage& img, const QRect& area, const QColor& colour)
    {
        const QRect r = area.intersected(img.rect());
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (img.pixelColor(x, y) == colour)
                    return true;
        return false;
    }
};

// Supplies main(), which creates the application object and runs the slots of the class. The moc
// include after it is needed because the class with Q_OBJECT is defined in a source file and not
// in a header.
QTEST_MAIN(TestStylesheet)
#include "tst_stylesheet.moc"
