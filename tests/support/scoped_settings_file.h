#pragma once

#include "tests/support/scoped_seams.h"

#include <QString>
#include <QTemporaryDir>

// Points the settings store at a file in a fresh temporary folder for the lifetime of the guard,
// so a test never reads or writes the settings of the user who runs it.
class ScopedSettingsFile {
public:
    ScopedSettingsFile()
        : m_path(m_dir.filePath(QStringLiteral("settings.ini")))
        , m_guard(m_path)
    {
    }

    bool is_valid() const { return m_dir.isValid(); }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    ScopedSettingsFilePath m_guard;
};
