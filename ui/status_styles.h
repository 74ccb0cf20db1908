#pragma once

#include <QString>

// Looks of the status line, shared by every part of the window that writes to it.
inline const QString IDLE_STATUS_STYLE = QStringLiteral("color: #718096; font-size: 13px;");
// A recording saved as asked.
inline const QString SAVED_STATUS_STYLE = QStringLiteral("color: #38a169; font-size: 13px;");
// Paused, saving, and every warning: the orange of something the user should look at.
inline const QString WARNING_STATUS_STYLE = QStringLiteral("color: #dd6b20; font-size: 13px;");
