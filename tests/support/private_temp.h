#pragma once

#include "core/file_io.h"

#include <QString>

// Where a recording whose temporary folder is `temp` keeps its spool, timing and manifest files:
// the program's own private folder in it (made now when it is not there yet).
inline QString spool_folder_in(const QString& temp)
{
    QString error;
    return private_temp_dir(temp, &error);
}
