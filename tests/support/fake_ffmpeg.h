#pragma once

#include <QString>
#include <QStringList>

// An FFmpeg for tests that runs wherever the tests run, Windows included: a copy of the small
// program vantorel_fake_ffmpeg, built with the tests, which does what a script beside it says.
// The program's process runner starts it as it starts the real FFmpeg, so the runner's own work
// (no console window, the job that ends a child with the program) is part of every test.
//
// The script is one command a line: "<section> <command>[ <argument>]". Lines of section `probe`
// run when the first argument is "-version" (the check that FFmpeg is there), lines of `run`
// otherwise, in order, until the first `exit` or `crash`; a section that runs out exits with 0.
// The argument is the rest of the line, spaces and all. "The input" is the third argument (the
// file after "-y -i"), "the output" the last one; where that is a descriptor handed down
// ("/proc/self/fd/N"), its path is the file's that the system names for it. Paths are UTF-8.
//   exit N                  ends with exit code N
//   sleep SECONDS           waits; fractions allowed
//   log-args PATH           writes the arguments to PATH, one a line, and the output's path to
//                           PATH.output
//   copy-input PATH         copies the input to PATH; a failure is no matter
//   copy-input-to-output    copies the input to the output, or exits with 1
//   write-output TEXT       writes TEXT (nothing: an empty file) as the output, or exits with 1
//   fail-if-output-has TEXT exits with 1 when the output's path holds TEXT
//   print TEXT              writes TEXT to standard output, "\n" as a line break, at once
//   progress COUNT INTERVAL_S TOTAL_US
//                           COUNT reports "out_time_us=<i*TOTAL_US/COUNT>\nprogress=continue\n"
//                           (only the second line when TOTAL_US is 0), each followed by a pause
//                           of INTERVAL_S; COUNT -1 goes on for ever. It goes on when nobody
//                           reads it any more, as an encoder busy with a long file does.
//   repeat COUNT INTERVAL_S TEXT
//                           writes TEXT ("\n" as a line break) to standard output COUNT times,
//                           each followed by a pause of INTERVAL_S; COUNT -1 goes on for ever,
//                           also when nobody reads it any more
//   flood STREAM BYTES      writes BYTES zero bytes to STREAM (stdout or stderr), or exits with
//                           1 when they cannot all be written
//   copy-stdin PATH         reads standard input to its end and writes what came to PATH, or
//                           exits with 1
//   read-stdin              reads standard input to its end, as an encoder takes its samples
//   copy-stdin-to-output    reads standard input to its end and writes it as the output, or
//                           exits with 1
//   console PATH            writes "window" to PATH when it has a console window, else "none"
//                           (always "none" where programs have no console)
//   write-pid PATH          writes its process id to PATH
//   input-mode PATH         writes the input's permission bits in octal ("644") to PATH;
//   input-folder-mode PATH  ... those of the input's folder;
//   output-folder-mode PATH ... those of the output's folder; all three write nothing on Windows
//   symlink PATH -> TARGET  makes PATH a symbolic link to TARGET, or exits with 1 (always on
//                           Windows, where links need privileges)
//   crash                   ends as killed (a signal; on Windows an access violation's code)
// A script it does not understand ends it with 125 before any command runs.

// Copies the fake to `path` (plus ".exe" on Windows), writes `script_lines` beside it as
// "<path>.script", and returns the path of the program, or an empty text (with a warning) when
// it could not. With `runnable` false the file at that path cannot be started: it is not
// executable where files have modes, and not a program on Windows.
QString install_fake_ffmpeg(
    const QString& path, const QStringList& script_lines, bool runnable = true);
