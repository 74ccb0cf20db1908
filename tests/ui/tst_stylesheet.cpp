#include "ui/stylesheet.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtTest>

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
        QCOMPARE(rules, 27);
        QCOMPARE(declarations, 82);
        QCOMPARE(sheet.count(QLatin1Char('{')), 27);
        QCOMPARE(sheet.count(QLatin1Char('}')), 27);
        QCOMPARE(sheet.count(QLatin1Char(';')), 82);
    }
};

QTEST_APPLESS_MAIN(TestStylesheet)
#include "tst_stylesheet.moc"
