#pragma once

#include <QString>

struct CaptureReport;

// "⚠ 设备 {name} 无法打开，未录制此设备": while recording and again after the save.
QString unopened_device_warning(const QString& name);

// "⚠ 部分音频丢失: 设备 {name} 丢失约 {s} 秒音频", one line per device that dropped audio;
// empty for a recording that dropped none.
QString dropped_blocks_notice(const CaptureReport& report);

// Everything the user should learn after the save about how the capture went: dropped blocks,
// devices lost mid-recording, devices that did not answer the stop, a recording cut short.
// Empty when nothing went wrong.
QString capture_report_notice(const CaptureReport& report);

// Why a recording must not start with these folders (the temporary folder unusable, or either
// folder short of space), as the text of the "录音错误" box; empty when it may start.
QString capture_start_refusal(const QString& temp_folder, const QString& save_folder);
