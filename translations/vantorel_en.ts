<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>AudioBackend</name>
    <message>
        <source>设备不存在或已被移除</source>
        <translation>The device does not exist or was removed</translation>
    </message>
    <message>
        <source>设备不可用，可能正被其他程序独占使用</source>
        <translation>The device is unavailable; another program may be using it exclusively</translation>
    </message>
    <message>
        <source>设备不支持此采样率</source>
        <translation>The device does not support this sample rate</translation>
    </message>
    <message>
        <source>设备不支持此声道数</source>
        <translation>The device does not support this number of channels</translation>
    </message>
    <message>
        <source>设备不支持此音频格式</source>
        <translation>The device does not support this audio format</translation>
    </message>
    <message>
        <source>内存不足</source>
        <translation>Out of memory</translation>
    </message>
    <message>
        <source>设备没有响应</source>
        <translation>The device does not respond</translation>
    </message>
    <message>
        <source>声音系统报告了错误，设备可能已断开或正被占用</source>
        <translation>The sound system reported an error; the device may be disconnected or in use</translation>
    </message>
    <message>
        <source>声音系统不可用</source>
        <translation>The sound system is not available</translation>
    </message>
</context>
<context>
    <name>AudioRecorderThread</name>
    <message>
        <source>没有可用的输入设备，请检查设备选择和连接</source>
        <translation>No input device is available. Check which devices are selected and connected.</translation>
    </message>
    <message>
        <source>录音错误: %1</source>
        <translation>Recording error: %1</translation>
    </message>
    <message>
        <source>设备已不存在</source>
        <translation>The device no longer exists</translation>
    </message>
    <message>
        <source>不是输入设备</source>
        <translation>Not an input device</translation>
    </message>
    <message>
        <source>不支持所需的采样率</source>
        <translation>The required sample rate is not supported</translation>
    </message>
    <message>
        <source>设备 %1</source>
        <translation>Device %1</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>录音临时文件被删除且无法重建，录音已自动停止：%1</source>
        <translation>A temporary recording file was deleted and could not be recreated, so recording stopped: %1</translation>
    </message>
    <message>
        <source>磁盘空间不足，录音已自动停止：无法写入录音临时文件 %1（%2）</source>
        <translation>The disk is full, so recording stopped: cannot write the temporary recording file %1 (%2)</translation>
    </message>
    <message>
        <source>录音临时文件写入失败，录音已自动停止：%1（%2）</source>
        <translation>Writing a temporary recording file failed, so recording stopped: %1 (%2)</translation>
    </message>
    <message>
        <source>无法关闭录音临时文件 %1: %2</source>
        <translation>Cannot close the temporary recording file %1: %2</translation>
    </message>
    <message>
        <source>无法写入录音临时文件 %1: %2</source>
        <translation>Cannot write the temporary recording file %1: %2</translation>
    </message>
    <message>
        <source>%1；录音临时文件已保留</source>
        <translation>%1; the temporary recording files were kept</translation>
    </message>
</context>
<context>
    <name>BlockTiming</name>
    <message>
        <source>不是录音时间文件</source>
        <translation>Not a recording timing file</translation>
    </message>
    <message>
        <source>文件在读取时变短</source>
        <translation>The file got shorter while it was read</translation>
    </message>
</context>
<context>
    <name>CaptureChecks</name>
    <message>
        <source>临时文件夹未设置，无法存放录音临时文件</source>
        <translation>No temporary folder is set, so temporary recording files cannot be stored</translation>
    </message>
    <message>
        <source>临时文件夹 %1 不是绝对路径，无法存放录音临时文件</source>
        <translation>The temporary folder %1 is not an absolute path, so temporary recording files cannot be stored there</translation>
    </message>
    <message>
        <source>临时文件夹 %1 不存在，无法存放录音临时文件</source>
        <translation>The temporary folder %1 does not exist, so temporary recording files cannot be stored there</translation>
    </message>
    <message>
        <source>临时文件夹 %1 不是文件夹，无法存放录音临时文件</source>
        <translation>The temporary folder %1 is not a folder, so temporary recording files cannot be stored there</translation>
    </message>
    <message>
        <source>临时文件夹 %1 不可写，无法存放录音临时文件</source>
        <translation>The temporary folder %1 is not writable, so temporary recording files cannot be stored there</translation>
    </message>
    <message>
        <source>无法读取%1 %2 的可用空间</source>
        <translation>Cannot read the free space of the %1 %2</translation>
    </message>
    <message>
        <source>%1 %2 的可用空间不足（剩余 %3 MB，至少需要 %4 MB）</source>
        <translation>Not enough free space in the %1 %2 (%3 MB free, at least %4 MB needed)</translation>
    </message>
</context>
<context>
    <name>CaptureFaults</name>
    <message>
        <source>⚠ 设备 %1 无法打开，未录制此设备</source>
        <translation>⚠ Device %1 could not be opened and was not recorded</translation>
    </message>
    <message>
        <source>⚠ 部分音频丢失: 设备 %1 丢失约 %2 秒音频</source>
        <translation>⚠ Some audio was lost: device %1 lost about %2 s of audio</translation>
    </message>
    <message>
        <source>⚠ 录音被截断: %1</source>
        <translation>⚠ Recording cut short: %1</translation>
    </message>
    <message>
        <source>⚠ 设备 %1 在录音中断开，只保存了断开前的音频</source>
        <translation>⚠ Device %1 was disconnected while recording; only the audio before that was saved</translation>
    </message>
    <message>
        <source>⚠ 设备 %1 未响应停止请求，已保存此前录到的音频</source>
        <translation>⚠ Device %1 did not respond when asked to stop; the audio recorded until then was saved</translation>
    </message>
    <message>
        <source>临时文件夹</source>
        <translation>temporary folder</translation>
    </message>
    <message>
        <source>保存文件夹</source>
        <translation>save folder</translation>
    </message>
</context>
<context>
    <name>GlobalShortcuts</name>
    <message>
        <source>⚠ 快捷键 %1 已被其他程序占用</source>
        <translation>⚠ The shortcut %1 is already taken by another program</translation>
    </message>
    <message>
        <source>⚠ 快捷键 %1 无法在此桌面使用</source>
        <translation>⚠ The shortcut %1 cannot be used on this desktop</translation>
    </message>
</context>
<context>
    <name>LevelMeterWidget</name>
    <message>
        <source>削波</source>
        <translation>Clipping</translation>
    </message>
    <message>
        <source> (削波)</source>
        <translation> (clipping)</translation>
    </message>
    <message>
        <source>设备已断开</source>
        <translation>Device disconnected</translation>
    </message>
</context>
<context>
    <name>LevelMonitor</name>
    <message>
        <source>设备已不存在</source>
        <translation>The device no longer exists</translation>
    </message>
    <message>
        <source>不是输入设备</source>
        <translation>Not an input device</translation>
    </message>
    <message>
        <source>不支持所需的采样率</source>
        <translation>The required sample rate is not supported</translation>
    </message>
    <message>
        <source>无法打开设备</source>
        <translation>Cannot open the device</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>⚠ 所有录音设备均已断开，录音已自动停止，已保存断开前的音频</source>
        <translation>⚠ All recording devices were disconnected, so recording stopped; the audio before that was saved</translation>
    </message>
    <message>
        <source>录音时长</source>
        <translation>Recording time</translation>
    </message>
    <message>
        <source>就绪 - 请选择输入设备后开始录音</source>
        <translation>Ready - select an input device, then start recording</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>打开文件夹</source>
        <translation>Open folder</translation>
    </message>
    <message>
        <source>● 开始录音</source>
        <translation>● Record</translation>
    </message>
    <message>
        <source>开始/停止录音 (Ctrl+R)</source>
        <translation>Start/stop recording (Ctrl+R)</translation>
    </message>
    <message>
        <source>⏸ 暂停</source>
        <translation>⏸ Pause</translation>
    </message>
    <message>
        <source>暂停/继续录音 (Ctrl+P)</source>
        <translation>Pause/resume recording (Ctrl+P)</translation>
    </message>
    <message>
        <source>⏹ 停止</source>
        <translation>⏹ Stop</translation>
    </message>
    <message>
        <source>停止录音 (Ctrl+R)</source>
        <translation>Stop recording (Ctrl+R)</translation>
    </message>
    <message>
        <source>停止录音</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>声音来源</source>
        <translation>Sound sources</translation>
    </message>
    <message>
        <source>🔊 音量设置</source>
        <translation>🔊 Volume</translation>
    </message>
    <message>
        <source>音量设置</source>
        <translation>Volume</translation>
    </message>
    <message>
        <source>🔄 刷新设备</source>
        <translation>🔄 Refresh devices</translation>
    </message>
    <message>
        <source>刷新设备</source>
        <translation>Refresh devices</translation>
    </message>
    <message>
        <source>录音参数</source>
        <translation>Recording options</translation>
    </message>
    <message>
        <source>保存格式:</source>
        <translation>Format:</translation>
    </message>
    <message>
        <source>保存格式</source>
        <translation>Format</translation>
    </message>
    <message>
        <source>采样率:</source>
        <translation>Sample rate:</translation>
    </message>
    <message>
        <source>采样率</source>
        <translation>Sample rate</translation>
    </message>
    <message>
        <source>比特率:</source>
        <translation>Bit rate:</translation>
    </message>
    <message>
        <source>比特率</source>
        <translation>Bit rate</translation>
    </message>
    <message>
        <source>声道:</source>
        <translation>Channels:</translation>
    </message>
    <message>
        <source>声道</source>
        <translation>Channels</translation>
    </message>
    <message>
        <source>单声道</source>
        <translation>Mono</translation>
    </message>
    <message>
        <source>立体声</source>
        <translation>Stereo</translation>
    </message>
    <message>
        <source>保存至: %1</source>
        <translation>Save to: %1</translation>
    </message>
    <message>
        <source>⚙ 录音设置</source>
        <translation>⚙ Settings</translation>
    </message>
    <message>
        <source>录音设置</source>
        <translation>Recording settings</translation>
    </message>
    <message>
        <source>⚠ 未找到文件管理器，无法打开文件夹: %1</source>
        <translation>⚠ No file manager found, so the folder cannot be opened: %1</translation>
    </message>
    <message>
        <source>关于我们</source>
        <translation>About</translation>
    </message>
    <message>
        <source>软件介绍</source>
        <translation>About Vantorel</translation>
    </message>
    <message>
        <source>使用说明</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>使用指南</source>
        <translation>User guide</translation>
    </message>
    <message>
        <source>重新启动程序后将使用新的语言。</source>
        <translation>The new language takes effect when you restart the program.</translation>
    </message>
    <message>
        <source>&lt;h3&gt;Vantorel v1.2&lt;/h3&gt;&lt;p&gt;一款专业的多声源录音工具，支持同时录制麦克风和系统声音。&lt;/p&gt;&lt;p&gt;&lt;b&gt;主要功能：&lt;/b&gt;&lt;/p&gt;&lt;ul&gt;&lt;li&gt;支持多设备同时录音（麦克风 + 系统声音）&lt;/li&gt;&lt;li&gt;支持多种格式保存（MP3/WAV/FLAC/WMA/OGG）&lt;/li&gt;&lt;li&gt;灵活的采样率、声道、比特率设置&lt;/li&gt;&lt;li&gt;实时音量调节与录音计时&lt;/li&gt;&lt;/ul&gt;&lt;p&gt;Keldro官网：&lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;/p&gt;</source>
        <translation>&lt;h3&gt;Vantorel v1.2&lt;/h3&gt;&lt;p&gt;A professional recorder for several sources at once: microphones and the computer&apos;s own sound.&lt;/p&gt;&lt;p&gt;&lt;b&gt;Main features:&lt;/b&gt;&lt;/p&gt;&lt;ul&gt;&lt;li&gt;Records several devices at once (microphones + system sound)&lt;/li&gt;&lt;li&gt;Saves in several formats (MP3/WAV/FLAC/WMA/OGG)&lt;/li&gt;&lt;li&gt;Flexible sample rate, channel and bit rate settings&lt;/li&gt;&lt;li&gt;Live volume control and recording timer&lt;/li&gt;&lt;/ul&gt;&lt;p&gt;Keldro website: &lt;a href=&quot;%1&quot;&gt;%1&lt;/a&gt;&lt;/p&gt;</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>开始录音</source>
        <translation>Start recording</translation>
    </message>
    <message>
        <source>继续录音</source>
        <translation>Resume recording</translation>
    </message>
    <message>
        <source>暂停录音</source>
        <translation>Pause recording</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Note</translation>
    </message>
    <message>
        <source>请至少选择一个输入设备！</source>
        <translation>Select at least one input device.</translation>
    </message>
    <message>
        <source>⏹ 录音中...</source>
        <translation>⏹ Recording...</translation>
    </message>
    <message>
        <source>▶ 继续</source>
        <translation>▶ Resume</translation>
    </message>
    <message>
        <source>⏸ 已暂停</source>
        <translation>⏸ Paused</translation>
    </message>
    <message>
        <source>⚠ 设备已断开: %1，其余设备继续录音</source>
        <translation>⚠ Device disconnected: %1. The other devices keep recording</translation>
    </message>
    <message>
        <source>⚠ 设备 %1 无法记录时间信息，对齐精度降低</source>
        <translation>⚠ Device %1 cannot record timing information; alignment is less precise</translation>
    </message>
    <message>
        <source>⚠ 录音临时文件被删除，正在尝试保留录音</source>
        <translation>⚠ A temporary recording file was deleted; trying to keep the recording</translation>
    </message>
    <message>
        <source>⚠ 无法写入恢复信息，程序异常退出时此次录音无法恢复</source>
        <translation>⚠ Cannot write recovery information; if the program crashes, this recording cannot be recovered</translation>
    </message>
    <message>
        <source>⚠ 磁盘写入过慢，部分音频丢失</source>
        <translation>⚠ The disk is too slow; some audio was lost</translation>
    </message>
    <message>
        <source>⚠ 默认播放设备已更改，系统声音仍从原设备录制: %1</source>
        <translation>⚠ The default playback device changed; the computer&apos;s sound is still recorded from the original device: %1</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>就绪</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>正在保存录音，确定要退出吗？</source>
        <translation>The recording is still being saved. Quit anyway?</translation>
    </message>
    <message>
        <source>以下未保存的录音无法恢复，相关文件已保留：
%1</source>
        <translation>These unsaved recordings could not be recovered; their files were kept:
%1</translation>
    </message>
    <message>
        <source>保存失败</source>
        <translation>Save failed</translation>
    </message>
    <message>
        <source>✗ 保存失败</source>
        <translation>✗ Save failed</translation>
    </message>
    <message>
        <source>正在保存... %1%</source>
        <translation>Saving... %1%</translation>
    </message>
    <message>
        <source> (保存完成后退出)</source>
        <translation> (quits when saved)</translation>
    </message>
    <message>
        <source>录音已保存到: %1</source>
        <translation>Recording saved to: %1</translation>
    </message>
    <message>
        <source>没有录到任何音频</source>
        <translation>No audio was recorded</translation>
    </message>
    <message>
        <source>录音已自动停止</source>
        <translation>Recording stopped</translation>
    </message>
    <message>
        <source>选择其他文件夹</source>
        <translation>Choose another folder</translation>
    </message>
    <message>
        <source>选择保存目录</source>
        <translation>Choose save folder</translation>
    </message>
    <message>
        <source>获取设备列表失败: %1</source>
        <translation>Could not list the devices: %1</translation>
    </message>
    <message>
        <source>设备 %1</source>
        <translation>Device %1</translation>
    </message>
    <message>
        <source>系统声音</source>
        <translation>System sound</translation>
    </message>
    <message>
        <source>麦克风</source>
        <translation>Microphone</translation>
    </message>
    <message>
        <source>%1 电平</source>
        <translation>%1 level</translation>
    </message>
    <message>
        <source>未检测到输入设备</source>
        <translation>No input devices found</translation>
    </message>
    <message>
        <source>⚠ 设备已断开，已取消勾选: %1</source>
        <translation>⚠ Device disconnected and deselected: %1</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>请先选择至少一个输入设备</source>
        <translation>Select at least one input device first.</translation>
    </message>
    <message>
        <source>⚠ 无法打开</source>
        <translation>⚠ Cannot open</translation>
    </message>
    <message>
        <source>⚠ 音量过大，录音有削波 (%1)</source>
        <translation>⚠ Too loud, the recording clips (%1)</translation>
    </message>
</context>
<context>
    <name>MessageBox</name>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Mixdown</name>
    <message>
        <source>无法读取录音临时文件 %1: %2（临时文件已保留）</source>
        <translation>Cannot read the temporary recording file %1: %2 (the temporary files were kept)</translation>
    </message>
    <message>
        <source>文件在读取时变短</source>
        <translation>The file got shorter while it was read</translation>
    </message>
    <message>
        <source>不是普通文件</source>
        <translation>Not a regular file</translation>
    </message>
    <message>
        <source>录音过长，无法在内存中混音（%1 字节）</source>
        <translation>The recording is too long to mix in memory (%1 bytes)</translation>
    </message>
    <message>
        <source>内存不足，无法混音（%1 字节）</source>
        <translation>Not enough memory to mix (%1 bytes)</translation>
    </message>
    <message>
        <source>混音已中止</source>
        <translation>Mixing was cancelled</translation>
    </message>
    <message>
        <source>混音已经结束，不能再接着混</source>
        <translation>The mix has already ended and cannot be continued</translation>
    </message>
</context>
<context>
    <name>ProcessRunner</name>
    <message>
        <source>程序异常终止</source>
        <translation>the program crashed</translation>
    </message>
    <message>
        <source>退出代码 %1</source>
        <translation>exit code %1</translation>
    </message>
    <message>
        <source>程序文件不存在</source>
        <translation>the program file does not exist</translation>
    </message>
    <message>
        <source>无法启动: %1</source>
        <translation>could not start: %1</translation>
    </message>
    <message>
        <source>超时未结束，已终止</source>
        <translation>did not finish in time and was stopped</translation>
    </message>
    <message>
        <source>长时间没有进展，已终止</source>
        <translation>made no progress for too long and was stopped</translation>
    </message>
</context>
<context>
    <name>ProgramLocations</name>
    <message>
        <source>无法创建保存目录: %1</source>
        <translation>Cannot create the save folder: %1</translation>
    </message>
</context>
<context>
    <name>Recording</name>
    <message>
        <source>无法删除: %1</source>
        <translation>Cannot delete: %1</translation>
    </message>
</context>
<context>
    <name>RecordingControl</name>
    <message>
        <source>● 正在录音... (%1Hz)</source>
        <translation>● Recording... (%1 Hz)</translation>
    </message>
    <message>
        <source>确认退出</source>
        <translation>Confirm quit</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>正在录音中，确定要退出吗？</source>
        <translation>A recording is running. Do you really want to quit?</translation>
    </message>
    <message>
        <source>直接退出的录音会在下次启动时提供恢复。</source>
        <translation>A recording left by quitting is offered for recovery at the next start.</translation>
    </message>
    <message>
        <source>停止并保存</source>
        <translation>Stop and save</translation>
    </message>
    <message>
        <source>直接退出</source>
        <translation>Quit now</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>RecordingWriter</name>
    <message>
        <source>录音未能写入文件，录音临时文件已保留: %1</source>
        <translation>The recording could not be written to the file; the temporary recording files were kept: %1</translation>
    </message>
    <message>
        <source>%1
录音未丢失，录音临时文件仍保留在: %2</source>
        <translation>%1
The recording is not lost; its temporary files are still in: %2</translation>
    </message>
    <message>
        <source>文件大小不符: %1</source>
        <translation>Wrong file size: %1</translation>
    </message>
    <message>
        <source>没有可用的文件名</source>
        <translation>No free file name</translation>
    </message>
    <message>
        <source>%1
无法保存WAV文件 (%2)</source>
        <translation>%1
Cannot save a WAV file (%2)</translation>
    </message>
    <message>
        <source>%1
录音已保存为WAV文件: %2</source>
        <translation>%1
The recording was saved as a WAV file: %2</translation>
    </message>
    <message>
        <source>写入的WAV文件大小不符: %1</source>
        <translation>The written WAV file has the wrong size: %1</translation>
    </message>
    <message>
        <source>无法保存WAV文件 %1: %2</source>
        <translation>Cannot save the WAV file %1: %2</translation>
    </message>
    <message>
        <source>无法启动FFmpeg (%1): %2</source>
        <translation>Cannot start FFmpeg (%1): %2</translation>
    </message>
    <message>
        <source>无法保存文件: %1</source>
        <translation>Cannot save the file: %1</translation>
    </message>
    <message>
        <source>FFmpeg转码失败: %1</source>
        <translation>FFmpeg conversion failed: %1</translation>
    </message>
    <message>
        <source>FFmpeg未生成输出文件</source>
        <translation>FFmpeg produced no output file</translation>
    </message>
    <message>
        <source>FFmpeg输出不完整 (只编码到 %1 秒，录音长 %2 秒)</source>
        <translation>FFmpeg output is incomplete (encoded only %1 s of a %2 s recording)</translation>
    </message>
    <message>
        <source>未知的格式: %1</source>
        <translation>Unknown format: %1</translation>
    </message>
    <message>
        <source>无法创建保存文件夹: %1</source>
        <translation>Cannot create the save folder: %1</translation>
    </message>
    <message>
        <source>无法创建工作文件夹 %1: %2</source>
        <translation>Cannot create the working folder %1: %2</translation>
    </message>
    <message>
        <source>无法创建文件 %1: %2</source>
        <translation>Cannot create the file %1: %2</translation>
    </message>
    <message>
        <source>内存不足</source>
        <translation>Out of memory</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>录音临时文件缺失，无法保存: %1</source>
        <translation>A temporary recording file is missing, so the recording cannot be saved: %1</translation>
    </message>
    <message>
        <source>没有录到任何音频</source>
        <translation>No audio was recorded</translation>
    </message>
</context>
<context>
    <name>Recovery</name>
    <message>
        <source>恢复录音</source>
        <translation>Recover recording</translation>
    </message>
    <message>
        <source>等 %1 个</source>
        <translation>%1 in all</translation>
    </message>
    <message>
        <source>发现上次未保存的录音 (%1, %2)，是否恢复？</source>
        <translation>Found an unsaved recording from last time (%1, %2). Recover it?</translation>
    </message>
    <message>
        <source>恢复</source>
        <translation>Recover</translation>
    </message>
    <message>
        <source>丢弃</source>
        <translation>Discard</translation>
    </message>
    <message>
        <source>确定要永久删除这段录音吗？</source>
        <translation>Delete this recording for good?</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
</context>
<context>
    <name>RecoveryDialog</name>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>恢复录音</source>
        <translation>Recover recordings</translation>
    </message>
    <message>
        <source>发现 %1 个上次未保存的录音：</source>
        <translation>Found %1 unsaved recordings from last time:</translation>
    </message>
    <message>
        <source>全部丢弃</source>
        <translation>Discard all</translation>
    </message>
    <message>
        <source>以后再说</source>
        <translation>Later</translation>
    </message>
    <message>
        <source>恢复所选</source>
        <translation>Recover selected</translation>
    </message>
</context>
<context>
    <name>RecoveryManifest</name>
    <message>
        <source>无法写入恢复信息 %1: %2</source>
        <translation>Cannot write the recovery information %1: %2</translation>
    </message>
    <message>
        <source>录音临时文件不在同一文件夹: %1</source>
        <translation>The temporary recording files are not in one folder: %1</translation>
    </message>
    <message>
        <source>无法读取恢复信息 %1: %2</source>
        <translation>Cannot read the recovery information %1: %2</translation>
    </message>
    <message>
        <source>不是本用户的普通文件</source>
        <translation>Not a regular file of this user&apos;s</translation>
    </message>
    <message>
        <source>文件过大</source>
        <translation>File too large</translation>
    </message>
    <message>
        <source>格式错误</source>
        <translation>Invalid format</translation>
    </message>
    <message>
        <source>缺少或无效的字段</source>
        <translation>Missing or invalid fields</translation>
    </message>
    <message>
        <source>时间信息无效</source>
        <translation>Invalid timing information</translation>
    </message>
    <message>
        <source>设备信息无效</source>
        <translation>Invalid device information</translation>
    </message>
    <message>
        <source>没有设备</source>
        <translation>No devices</translation>
    </message>
    <message>
        <source>录音临时文件缺失: %1（恢复信息 %2）</source>
        <translation>Temporary recording file missing: %1 (recovery information %2)</translation>
    </message>
    <message>
        <source>录音临时文件不是本用户的普通文件: %1（恢复信息 %2）</source>
        <translation>Temporary recording file is not a regular file of this user&apos;s: %1 (recovery information %2)</translation>
    </message>
</context>
<context>
    <name>Resampler</name>
    <message>
        <source>无法创建重采样器: %1</source>
        <translation>Cannot create the resampler: %1</translation>
    </message>
    <message>
        <source>重采样失败: %1</source>
        <translation>Resampling failed: %1</translation>
    </message>
    <message>
        <source>重采样比例无效</source>
        <translation>Invalid resampling ratio</translation>
    </message>
    <message>
        <source>重采样器尚未开始</source>
        <translation>The resampler has not been started</translation>
    </message>
</context>
<context>
    <name>SaveAudio</name>
    <message>
        <source>保存音频文件失败:
%1</source>
        <translation>Could not save the audio file:
%1</translation>
    </message>
</context>
<context>
    <name>SaveQueue</name>
    <message>
        <source>内存不足；录音临时文件已保留</source>
        <translation>Out of memory; the temporary recording files were kept</translation>
    </message>
    <message>
        <source>未知错误；录音临时文件已保留</source>
        <translation>Unknown error; the temporary recording files were kept</translation>
    </message>
</context>
<context>
    <name>SaveStatus</name>
    <message>
        <source>✓ 已保存: %1 (%2 KB)</source>
        <translation>✓ Saved: %1 (%2 KB)</translation>
    </message>
    <message>
        <source>⚠ ffmpeg未安装，已保存为WAV格式: %1 (%2 KB)</source>
        <translation>⚠ ffmpeg is not installed; saved as WAV: %1 (%2 KB)</translation>
    </message>
    <message>
        <source>⚠ ffmpeg 无响应，已保存为WAV格式: %1 (%2 KB)</source>
        <translation>⚠ ffmpeg did not respond; saved as WAV: %1 (%2 KB)</translation>
    </message>
    <message>
        <source>⚠ 编码失败，已保存为WAV: %1 (%2 KB)</source>
        <translation>⚠ Encoding failed; saved as WAV: %1 (%2 KB)</translation>
    </message>
    <message>
        <source>✓ 已保存: %1 (+%2 个单独音轨)</source>
        <translation>✓ Saved: %1 (+%2 separate tracks)</translation>
    </message>
    <message>
        <source>(+%1 个单独音轨)</source>
        <translation>(+%1 separate tracks)</translation>
    </message>
    <message>
        <source>⚠ 音轨 %1 保存失败: %2；录音临时文件已保留</source>
        <translation>⚠ Track %1 could not be saved: %2; the temporary recording files were kept</translation>
    </message>
    <message>
        <source>⚠ 音轨 %1 编码失败，已保存为WAV: %2</source>
        <translation>⚠ Track %1 could not be encoded, saved as WAV: %2</translation>
    </message>
    <message>
        <source>⚠ 设备 %1 的计时记录不完整，已按录音顺序保存</source>
        <translation>⚠ The timing record of device %1 is incomplete; it was saved in the order it was recorded</translation>
    </message>
    <message>
        <source>⚠ 设备 %1 的时间信息无效，已按录音顺序保存</source>
        <translation>⚠ The timing information of device %1 is invalid; it was saved in the order it was recorded</translation>
    </message>
    <message>
        <source>⚠ 部分录音未能写入文件，录音临时文件已保留: %1</source>
        <translation>⚠ Part of the recording could not be written to the file; the temporary recording files were kept: %1</translation>
    </message>
</context>
<context>
    <name>SettingsApply</name>
    <message>
        <source>停止模式: 录制 %1时%2分%3秒 后自动停止</source>
        <translation>Stop mode: stops after %1 h %2 min %3 s</translation>
    </message>
    <message>
        <source>停止模式: 到 %1 (明天) 自动停止</source>
        <translation>Stop mode: stops at %1 (tomorrow)</translation>
    </message>
    <message>
        <source>停止模式: 到 %1 自动停止</source>
        <translation>Stop mode: stops at %1</translation>
    </message>
    <message>
        <source>停止模式: 手动停止</source>
        <translation>Stop mode: manual</translation>
    </message>
</context>
<context>
    <name>SettingsDialog</name>
    <message>
        <source>%1为无损格式，无需设置比特率</source>
        <translation>%1 is lossless and needs no bit rate</translation>
    </message>
    <message>
        <source>录音设置</source>
        <translation>Recording settings</translation>
    </message>
    <message>
        <source>自动停止设置</source>
        <translation>Automatic stop</translation>
    </message>
    <message>
        <source>手动停止录音</source>
        <translation>Stop recording by hand</translation>
    </message>
    <message>
        <source>录制固定时长后自动停止</source>
        <translation>Stop after a set duration</translation>
    </message>
    <message>
        <source>到指定时间自动停止</source>
        <translation>Stop at a set time</translation>
    </message>
    <message>
        <source> 小时</source>
        <translation> h</translation>
    </message>
    <message>
        <source>录制时长 小时</source>
        <translation>Duration, hours</translation>
    </message>
    <message>
        <source> 分钟</source>
        <translation> min</translation>
    </message>
    <message>
        <source>录制时长 分钟</source>
        <translation>Duration, minutes</translation>
    </message>
    <message>
        <source> 秒</source>
        <translation> s</translation>
    </message>
    <message>
        <source>录制时长 秒</source>
        <translation>Duration, seconds</translation>
    </message>
    <message>
        <source> 时</source>
        <translation> h</translation>
    </message>
    <message>
        <source>停止时间 时</source>
        <translation>Stop time, hour</translation>
    </message>
    <message>
        <source> 分</source>
        <translation> min</translation>
    </message>
    <message>
        <source>停止时间 分</source>
        <translation>Stop time, minute</translation>
    </message>
    <message>
        <source>输出设置</source>
        <translation>Output</translation>
    </message>
    <message>
        <source>单声道 (Mono)</source>
        <translation>Mono</translation>
    </message>
    <message>
        <source>立体声 (Stereo)</source>
        <translation>Stereo</translation>
    </message>
    <message>
        <source>保存格式:</source>
        <translation>Format:</translation>
    </message>
    <message>
        <source>采样率:</source>
        <translation>Sample rate:</translation>
    </message>
    <message>
        <source>比特率:</source>
        <translation>Bit rate:</translation>
    </message>
    <message>
        <source>声道:</source>
        <translation>Channels:</translation>
    </message>
    <message>
        <source>保存路径</source>
        <translation>Save folder</translation>
    </message>
    <message>
        <source>浏览...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>选择保存目录</source>
        <translation>Choose save folder</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Note</translation>
    </message>
    <message>
        <source>录制时长不能为 0，请至少设置 1 秒</source>
        <translation>The duration cannot be 0. Set at least 1 second.</translation>
    </message>
    <message>
        <source>同时保存每个音源的单独文件</source>
        <translation>Also save each source to a file of its own</translation>
    </message>
    <message>
        <source>消除扬声器回声</source>
        <translation>Cancel the speakers' echo</translation>
    </message>
    <message>
        <source>麦克风降噪</source>
        <translation>Microphone noise suppression</translation>
    </message>
    <message>
        <source>关闭窗口时最小化到托盘</source>
        <translation>Minimize to the tray when the window is closed</translation>
    </message>
    <message>
        <source>全局快捷键</source>
        <translation>Global shortcuts</translation>
    </message>
    <message>
        <source>开始/停止录音的快捷键</source>
        <translation>Shortcut to start/stop recording</translation>
    </message>
    <message>
        <source>暂停/继续录音的快捷键</source>
        <translation>Shortcut to pause/resume recording</translation>
    </message>
    <message>
        <source>清除</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>清除开始/停止录音的快捷键</source>
        <translation>Clear the shortcut to start/stop recording</translation>
    </message>
    <message>
        <source>清除暂停/继续录音的快捷键</source>
        <translation>Clear the shortcut to pause/resume recording</translation>
    </message>
    <message>
        <source>开始/停止录音:</source>
        <translation>Start/stop recording:</translation>
    </message>
    <message>
        <source>暂停/继续录音:</source>
        <translation>Pause/resume recording:</translation>
    </message>
    <message>
        <source>⚠ 当前桌面不支持全局快捷键</source>
        <translation>⚠ Global shortcuts are not available on this desktop</translation>
    </message>
    <message>
        <source>⚠ 其他用户可以改动此文件夹中的文件，录音将先在私有临时文件夹中制作，完成后再放入</source>
        <translation>⚠ Other users can rename files in this folder: recordings are made in a private temporary folder first and put here once finished</translation>
    </message>
    <message>
        <source>开始/停止录音和暂停/继续录音不能使用同一个快捷键</source>
        <translation>Start/stop and pause/resume cannot use the same shortcut</translation>
    </message>
</context>
<context>
    <name>SourcePanel</name>
    <message>
        <source>🔊 %1 [系统声音]</source>
        <translation>🔊 %1 [system sound]</translation>
    </message>
    <message>
        <source>系统声音</source>
        <translation>system sound</translation>
    </message>
</context>
<context>
    <name>SpoolFile</name>
    <message>
        <source>无法创建临时文件 %1: 内存不足</source>
        <translation>Cannot create the temporary file %1: out of memory</translation>
    </message>
    <message>
        <source>无法创建临时文件 %1: %2</source>
        <translation>Cannot create the temporary file %1: %2</translation>
    </message>
    <message>
        <source>无法重建录音临时文件 %1: %2</source>
        <translation>Cannot recreate the temporary recording file %1: %2</translation>
    </message>
</context>
<context>
    <name>Startup</name>
    <message>
        <source>[启动错误] %1
</source>
        <translation>[Startup error] %1
</translation>
    </message>
    <message>
        <source>启动错误</source>
        <translation>Startup error</translation>
    </message>
    <message>
        <source>程序启动失败:
%1</source>
        <translation>The program could not start:
%1</translation>
    </message>
    <message>
        <source>%1: %2
在构建主窗口时发生 (MainWindow)</source>
        <translation>%1: %2
while building the main window (MainWindow)</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
</context>
<context>
    <name>Timeline</name>
    <message>
        <source>采样率无效</source>
        <translation>Invalid sample rate</translation>
    </message>
</context>
<context>
    <name>TrayControl</name>
    <message>
        <source>● 开始录音</source>
        <translation>● Record</translation>
    </message>
    <message>
        <source>⏸ 暂停</source>
        <translation>⏸ Pause</translation>
    </message>
    <message>
        <source>⏹ 停止</source>
        <translation>⏹ Stop</translation>
    </message>
    <message>
        <source>显示窗口</source>
        <translation>Show window</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>就绪</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>正在录音 %1</source>
        <translation>Recording %1</translation>
    </message>
    <message>
        <source>已暂停 %1</source>
        <translation>Paused %1</translation>
    </message>
    <message>
        <source>正在保存...</source>
        <translation>Saving...</translation>
    </message>
    <message>
        <source>▶ 继续</source>
        <translation>▶ Resume</translation>
    </message>
</context>
<context>
    <name>VolumeDialog</name>
    <message>
        <source>音量设置</source>
        <translation>Volume</translation>
    </message>
    <message>
        <source>调节各输入源的录音音量：</source>
        <translation>Set the recording volume of each source:</translation>
    </message>
    <message>
        <source>未知设备</source>
        <translation>Unknown device</translation>
    </message>
    <message>
        <source>%1 音量</source>
        <translation>%1 volume</translation>
    </message>
</context>
<context>
    <name>WavWriter</name>
    <message>
        <source>无法写入文件 %1: %2</source>
        <translation>Cannot write the file %1: %2</translation>
    </message>
    <message>
        <source>保存文件夹空间不足，%1</source>
        <translation>The save folder is out of space: %1</translation>
    </message>
    <message>
        <source>写入失败，内存不足</source>
        <translation>Write failed: out of memory</translation>
    </message>
</context>
<context>
    <name>CaptureUnit</name>
    <message>
        <source>无法创建录音临时文件: %1 中的名称均已被占用</source>
        <translation>Cannot create the recording&apos;s temporary files: every name in %1 is taken</translation>
    </message>
</context>
<context>
    <name>FileIo</name>
    <message>
        <source>无法创建私有临时文件夹 %1: %2</source>
        <translation>Cannot create the private temporary folder %1: %2</translation>
    </message>
</context>
</TS>
