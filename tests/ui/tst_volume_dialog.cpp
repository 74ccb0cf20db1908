/*
 * Drives VolumeDialog through Qt Test, from the widgets it lays out to the volumes it hands back.
 * A fixture refilled before each run supplies an ordered device map and a volume map that disagree
 * on purpose: one device lacks a volume, and one volume lacks a device. Each dialog test builds
 * its own dialog from that pair, operates it by slider, key or button, then compares labels,
 * result code and get_volumes(). The last test checks the name-cutting helper directly, without a
 * dialog.
 */
#include "ui/volume_dialog.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

using VolumeMap = QMap<int, int>;

namespace {

AudioDeviceInfo info_named(const QString& name)
{
    AudioDeviceInfo info;
    info.name = name;
    info.maxInputChannels = 2;
    return info;
}

// Searches recursively, so it reaches buttons nested in the button box. The match is on the exact
// text, and the dialog keeps ownership of the result.
QPushButton* button(QDialog& dialog, const QString& text)
{
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

} // namespace

class TestVolumeDialog : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again for each data row, so no run sees
    // another's maps.
    void init()
    {
        // Ticked in the order 7, 2, 5: not the order of the keys.
        m_devices = {};
        m_devices.insert(7, info_named(QStringLiteral("USB Microphone Array 2.0")));
        m_devices.insert(2, info_named(QStringLiteral("Speakers (Loopback)")));
        m_devices.insert(5, info_named(QString()));
        // 2 has no volume yet; 9 belongs to a device that is no longer ticked.
        m_volumes = { { 7, 30 }, { 5, 0 }, { 9, 65 } };
    }

    void rows_in_selection_order()
    {
        VolumeDialog dialog(m_devices, m_volumes);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("音量设置"));
        QCOMPARE(dialog.minimumWidth(), 380);

        auto* column = qobject_cast<QVBoxLayout*>(dialog.layout());
        QVERIFY(column);
        // One info label, three device rows and the button box; hence row r sits at index 1 + r
        // and the box at 4.
        QCOMPARE(column->count(), 1 + 3 + 1);
        auto* info = qobject_cast<QLabel*>(column->itemAt(0)->widget());
        QVERIFY(info);
        QCOMPARE(info->text(), QStringLiteral("调节各输入源的录音音量："));
        QCOMPARE(info->styleSheet(), QStringLiteral("font-size: 13px; color: #4a5568;"));

        const QList<int> order = { 7, 2, 5 };
        // The name as the audio library gives it, cut to 20 characters; "(Loopback)" stays.
        const QStringList names = { "USB Microphone Array", "Speakers (Loopback)", "未知设备" };
        // Device 2 has no stored volume and shows 100, while the stored 0 of device 5 must stay 0
        // and not be taken for missing.
        const QList<int> values = { 30, 100, 0 };
        QCOMPARE(dialog.sliders.keys(), order);
        for (int row = 0; row < order.size(); ++row) {
            QLayout* line = column->itemAt(1 + row)->layout();
            QVERIFY(line);
            QCOMPARE(line->count(), 3);
            auto* name = qobject_cast<QLabel*>(line->itemAt(0)->widget());
            auto* slider = qobject_cast<QSlider*>(line->itemAt(1)->widget());
            auto* value = qobject_cast<QLabel*>(line->itemAt(2)->widget());
            // A failed QVERIFY returns from the test, so the lines below never dereference a null
            // cast.
            QVERIFY(name && slider && value);
            // Ties the slider on screen to its device key; two swapped entries would fail here.
            QCOMPARE(slider, dialog.sliders.value(order[row]));
            QCOMPARE(name->text(), names[row]);
            QCOMPARE(name->minimumWidth(), 140);
            QCOMPARE(slider->orientation(), Qt::Horizontal);
            QCOMPARE(slider->minimum(), 0);
            QCOMPARE(slider->maximum(), 100);
            QCOMPARE(slider->value(), values[row]);
            // A screen reader says whose volume the slider sets.
            QCOMPARE(slider->accessibleName(), names[row] + QStringLiteral(" 音量"));
            // Index 1 is the slider, which takes up spare width in the row.
            QCOMPARE(qobject_cast<QHBoxLayout*>(line)->stretch(1), 1);
            QCOMPARE(value->text(), QStringLiteral("%1%").arg(values[row]));
            QCOMPARE(value->minimumWidth(), 35);
        }

        auto* box = qobject_cast<QDialogButtonBox*>(column->itemAt(4)->widget());
        QVERIFY(box);
        QCOMPARE(box->buttons().size(), 2);
        QPushButton* yes = button(dialog, QStringLiteral("是"));
        QPushButton* no = button(dialog, QStringLiteral("否"));
        QVERIFY(yes && no);
        // The box emits accepted() or rejected() according to these roles, not the button text.
        QCOMPARE(box->buttonRole(yes), QDialogButtonBox::AcceptRole);
        QCOMPARE(box->buttonRole(no), QDialogButtonBox::RejectRole);
        QCOMPARE(yes->styleSheet(),
            QStringLiteral("color: black; background-color: #3182ce; padding: 6px 20px; "
                           "font-size: 13px; font-weight: bold; border-radius: 5px;"));
        QCOMPARE(no->styleSheet(),
            QStringLiteral("color: black; background-color: #e2e8f0; padding: 6px 20px; "
                           "font-size: 13px; border-radius: 5px;"));
    }

    void value_label_follows_the_slider_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("steps"); // Home/End when 0, else that many Page Up presses
        QTest::addColumn<QString>("label");
        QTest::newRow("to the low end") << int(Qt::Key_Home) << 0 << "0%";
        QTest::newRow("to the high end") << int(Qt::Key_End) << 0 << "100%";
        // Device 7 starts at 30, so two presses of 10 give 50.
        QTest::newRow("page up") << int(Qt::Key_PageUp) << 2 << "50%";
    }

    // Driven by the keyboard, as a user would move it.
    void value_label_follows_the_slider()
    {
        QFETCH(int, key);
        QFETCH(int, steps);
        QFETCH(QString, label);
        VolumeDialog dialog(m_devices, m_volumes);
        QSlider* slider = dialog.sliders.value(7);
        // Fixes the step so that the expected 50% does not depend on the dialog's own page step.
        slider->setPageStep(10);
        // Rows with 0 steps still need one press, hence the lower bound of 1.
        for (int i = 0; i < std::max(1, steps); ++i)
            QTest::keyClick(slider, static_cast<Qt::Key>(key));
        auto* value = dialog.findChild<QLabel*>(QStringLiteral("volumeValue_7"));
        QVERIFY(value);
        QCOMPARE(value->text(), label);
        // The other rows do not move.
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("volumeValue_2"))->text(),
            QStringLiteral("100%"));
    }

    void yes_stores_the_slider_values()
    {
        VolumeDialog dialog(m_devices, m_volumes);
        dialog.sliders.value(7)->setValue(80);
        button(dialog, QStringLiteral("是"))->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // 2 gets the 100 its slider showed; 9, not listed, keeps its volume.
        QCOMPARE(dialog.get_volumes(), (VolumeMap { { 7, 80 }, { 2, 100 }, { 5, 0 }, { 9, 65 } }));
    }

    void rejecting_changes_nothing_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("no") << false;
        QTest::newRow("escape") << true;
    }

    void rejecting_changes_nothing()
    {
        QFETCH(bool, escape);
        VolumeDialog dialog(m_devices, m_volumes);
        // Shown first because a dialog never shown is already invisible and its result already
        // equals Rejected; only then does the visibility check below prove that it closed.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.sliders.value(7)->setValue(80);
        // Device 2 has no stored volume, so a leaked edit would add a key as well as change a
        // value.
        dialog.sliders.value(2)->setValue(10);
        if (escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            button(dialog, QStringLiteral("否"))->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.get_volumes(), m_volumes);
    }

    void first_code_points_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cut");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("short") << "Mic"
                               << "Mic";
        QTest::newRow("exactly 20") << "01234567890123456789"
                                    << "01234567890123456789";
        // The space is the 20th character, so only the x goes and the result is not trimmed.
        QTest::newRow("trailing space kept") << "0123456789012345678 x"
                                             << "0123456789012345678 ";
        // The headphone symbol takes two QChars, making 21 units for 20 code points; a cut at 20
        // units would split the pair.
        QTest::newRow("astral 20th kept whole") << "0123456789012345678🎧z"
                                                << "0123456789012345678🎧";
        QTest::newRow("20 astral characters")
            << QString("🎧").repeated(21) << QString("🎧").repeated(20);
    }

    void first_code_points()
    {
        QFETCH(QString, text);
        QFETCH(QString, cut);
        // The leading :: is required: inside the class the plain name finds this test slot, which
        // takes no arguments.
        QCOMPARE(::first_code_points(text, 20), cut);
    }

private:
    // Must keep insertion order; a QMap would sort the keys to 2, 5, 7 and break the row checks.
    OrderedMap<int, AudioDeviceInfo> m_devices;
    VolumeMap m_volumes;
};

QTEST_MAIN(TestVolumeDialog)
#include "tst_volume_dialog.moc"
