#include "engine/file_owner.h"

#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

FileOwner recording_file_owner(const QString& path)
{
#if defined(Q_OS_UNIX)
    struct stat st { };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? FileOwner::missing : FileOwner::foreign;
    // A second name for the file (a hard link) makes it someone else's business too: reading
    // it into a recording, or deleting it, could reach a file of the user's that is no spool
    // file at all.
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 ? FileOwner::own
                                                                               : FileOwner::foreign;
#else
    const QFileInfo info(path);
    return info.exists() || info.isSymLink() ? FileOwner::own : FileOwner::missing;
#endif
}
