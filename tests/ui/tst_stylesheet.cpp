#include "ui/stylesheet.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using Rule = std::pair<const char*, std::vector<const char*>>;

// The sheet as it must read, rule by rule.
const std::vector<Rule> EXPECTED_RULES = {
    { "QMainWindow", { "background-color: #f0f4f8;" } },
    { "QGroupBox",
        { "font-size: 13px;", "font-weight: bold;", "color: #1a365d;", "border: 1px solid #bee3f8;",
            "border-radius: 8px;", "margin-top: 12px;", "padding-top: 18px;",
            "background-color: white;" } },
    { "QGroupBox::title", { "subcontrol-origin: margin;", "left: 12px;", "padding: 0 6px;" } },
    { "QPushButton",
        { "border-radius: 6px;", "padding: 8px 18px;", "font-size: 13px;", "font-weight: bold;",
            "border: none;", "color: white;" } },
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
            "background: white;", "font-size: 12px;", "min-width: 120px;" } },
    { "QComboBox:hover", { "border-color: #3182ce;" } },
    { "QComboBox::drop-down", { "border: none;", "width: 24px;" } },
    { "QSpinBox",
        { "border: 1px solid #cbd5e0;", "border-radius: 5px;", "padding: 4px 8px;",
            "background: white;", "font-size: 12px;" } },
    { "QCheckBox", { "font-size: 12px;", "spacing: 6px;" } },
    { "QCheckBox::indicator",
        { "width: 16px;", "height: 16px;", "border-radius: 3px;", "border: 1px solid #cbd5e0;" } },
    { "QCheckBox::indicator:checked", { "background-color: #3182ce;", "border-color: #3182ce;" } },
    { "QSlider::groove:horizontal",
        { "height: 6px;", "background: #e2e8f0;", "border-radius: 3px;" } },
    { "QSlider::handle:horizontal",
        { "background: #3182ce;", "width: 16px;", "height: 16px;", "margin: -5px 0;",
            "border-radius: 8px;" } },
    { "QSlider::sub-page:horizontal", { "background: #3182ce;", "border-radius: 3px;" } },
    // Added after the rules above, which stay as they were.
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
        { "background-color: #e2e8f0;", "border: 1px solid #a0aec0;", "min-width: 64px;",
            "padding: 6px 16px;" } },
    { "QMessageBox QPushButton:hover", { "background-color: #cbd5e0;" } },
    { "QMessageBox QPushButton:default", { "border: 1px solid #3182ce;" } },
};

QString expected_text()
{
    QString text = QStringLiteral("\n");
    for (const Rule& rule : EXPECTED_RULES) {
        text += QString::fromLatin1(rule.first) + QStringLiteral(" {\n");
        for (const char* decl : rule.second)
            text += QStringLiteral("    ") + QString::fromLatin1(decl) + QLatin1Char('\n');
        text += QStringLiteral("}\n");
    }
    return text;
}

} // namespace

class TestStylesheet : public QObject {
    Q_OBJECT

private slots:
    void text_matches_exactly()
    {
        const QString actual = QString::fromUtf8(STYLESHEET);
        const QString expected = expected_text();
        // Line by line first: a mismatch then names the line that differs.
        QCOMPARE(actual.split(QLatin1Char('\n')), expected.split(QLatin1Char('\n')));
        QCOMPARE(actual, expected);
    }

    // Counted from the text itself, independently of the table above.
    void counts_rules_and_declarations()
    {
        const QString sheet = QString::fromUtf8(STYLESHEET);
        QVERIFY(sheet.startsWith(QLatin1Char('\n')));
        QVERIFY(sheet.endsWith(QStringLiteral("}\n")));
        const int rules = sheet.count(QRegularExpression(
            QStringLiteral("^\\S[^\\n]* \\{$"), QRegularExpression::MultilineOption));
        const int declarations = sheet.count(QRegularExpression(
            QStringLiteral("^    [a-z-]+: [^\\n]+;$"), QRegularExpression::MultilineOption));
        QCOMPARE(rules, 44);
        QCOMPARE(declarations, 120);
        QCOMPARE(sheet.count(QLatin1Char('{')), 44);
        QCOMPARE(sheet.count(QLatin1Char('}')), 44);
        QCOMPARE(sheet.count(QLatin1Char(';')), 120);
    }

    void initTestCase() { qApp->setStyleSheet(QString::fromUtf8(STYLESHEET)); }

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
    void named_buttons_dim_when_disabled()
    {
        QFETCH(QString, name);
        QFETCH(QColor, enabled_face);
        QWidget host;
        auto* button = new QPushButton(QStringLiteral("按钮"), &host);
        button->setObjectName(name);
        button->adjustSize();
        host.adjustSize();

        QCOMPARE(face(button), enabled_face);
        button->setEnabled(false);
        QCOMPARE(face(button), QColor(0xa0aec0));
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
        QVERIFY2(points_down(row_widths(c, QRect(c.width() - 24, 0, 24, c.height()), arrow)),
            "no down arrow in the combo box's drop-down area");

        auto* spin = new QSpinBox(&host);
        spin->setEnabled(enabled);
        spin->adjustSize();
        const QImage sp = spin->grab().toImage();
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
        QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        ok->setStyleSheet(QStringLiteral("color: black;"));
        QPushButton* other = box.addButton(QStringLiteral("否"), QMessageBox::RejectRole);
        other->setStyleSheet(QStringLiteral("color: black;"));
        box.setDefaultButton(ok);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));

        QCOMPARE(face(other), QColor(0xe2e8f0));
        QCOMPARE(other->grab().toImage().pixelColor(0, other->height() / 2), QColor(0xa0aec0));
        QCOMPARE(ok->grab().toImage().pixelColor(0, ok->height() / 2), QColor(0x3182ce));
        QVERIFY(contains_colour(ok->grab().toImage(), QRect(QPoint(0, 0), ok->size()), Qt::black));
    }

private:
    // The button's own colour, read off the padding above its text.
    static QColor face(QWidget* w)
    {
        const QImage img = w->grab().toImage();
        return img.pixelColor(img.width() / 2, 3);
    }
    // How many pixels of the colour each row of the area holds, rows without any left out.
    static QList<int> row_widths(const QImage& img, const QRect& area, const QColor& colour)
    {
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
        if (up)
            std::reverse(widths.begin(), widths.end());
        if (widths.size() < 3)
            return false;
        for (int i = 1; i < widths.size(); ++i)
            if (widths[i] >= widths[i - 1])
                return false;
        return true;
    }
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

QTEST_MAIN(TestStylesheet)
#include "tst_stylesheet.moc"
