#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif

// Mounts a tmpfs of `size` ("64k", "1m") at an existing folder for the life of the guard, so
// that a test meets a real full disk; ok() is false where that is not allowed (it needs root,
// and Linux).
class SmallDisk {
public:
    SmallDisk(const QString& path, const QByteArray& size)
        : m_path(QFile::encodeName(path))
    {
#ifdef Q_OS_LINUX
        m_ok = ::mount("tmpfs", m_path.constData(), "tmpfs", 0, ("size=" + size).constData()) == 0;
#else
        Q_UNUSED(size);
#endif
    }
    ~SmallDisk()
    {
#ifdef Q_OS_LINUX
        if (m_ok)
            ::umount2(m_path.constData(), MNT_DETACH);
#endif
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return m_ok; }

private:
    QByteArray m_path;
    bool m_ok = false;
};
