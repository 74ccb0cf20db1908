#pragma once

#include <QString>
#include <QVector>

// True when text holds a Chinese character: a CJK ideograph, CJK punctuation ("、", "。") or a
// full-width form ("：", "，", "（"). What an English reader should never meet in an English text.
inline bool has_chinese(const QString& text)
{
    const QVector<uint> code_points = text.toUcs4();
    for (uint c : code_points) {
        if ((c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF)
            || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF))
            return true;
    }
    return false;
}
