// The FFmpeg that tests put in FFmpeg's place. It does what a script beside it says, so one
// program serves every test, on every platform the tests run on, and the program's process
// runner starts it as it starts the real one. The script language is described in
// fake_ffmpeg.h, where the tests that write it look.
//
// Plain C++ without Qt: tests copy it into folders of their own, where no Qt library lies beside
// it. It reads its script from "<its own path less .exe>.script".

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Exit code for a script this program does not understand; no command has run then.
constexpr int SCRIPT_ERROR = 125;
// Exit code for a command that could not do its work.
constexpr int COMMAND_FAILED = 1;

struct Command {
    std::string section;
    std::string name;
    // The rest of the line after the command and one space, as written.
    std::string text;
    long long count = 0;     // exit: the code; progress, repeat: how many times (-1: no end);
                             // flood: the number of bytes
    double seconds = 0.0;    // sleep; progress, repeat: the pause after each time
    long long total_us = 0;  // progress: the length reached by the last report
    std::string extra;       // repeat: the text; flood: the stream
    std::string link_path;   // symlink
    std::string link_target; // symlink
};

#ifdef _WIN32
std::wstring wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &w[0], n);
    return w;
}

std::string utf8(const wchar_t* w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(std::size_t(n - 1)); // less the terminating zero
    return s;
}
#endif

// `path` is UTF-8 everywhere; Windows opens it by its wide form, since the narrow calls there
// take the ANSI code page, which cannot name every folder a user may have.
std::FILE* open_file(const std::string& path, const char* mode)
{
#ifdef _WIN32
    const std::wstring wide_mode(mode, mode + std::strlen(mode));
    return _wfopen(wide(path).c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// The arguments as UTF-8, the program's own name first.
std::vector<std::string> arguments(int argc, char** argv)
{
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> out;
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w)
        return out;
    for (int i = 0; i < n; ++i)
        out.push_back(utf8(w[i]));
    LocalFree(w);
    return out;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

std::string own_path(const std::vector<std::string>& args)
{
#ifdef _WIN32
    (void)args;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &buffer[0], DWORD(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return utf8(buffer.c_str());
        }
        buffer.resize(buffer.size() * 2); // cut short: try again with room for it
    }
#else
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (n > 0 && std::size_t(n) < buffer.size()) {
        buffer.resize(std::size_t(n));
        return buffer;
    }
    // No /proc: the name it was started by, which the process runner gives as a full path.
    const std::string argv0 = args.empty() ? std::string() : args[0];
    if (argv0.empty() || argv0[0] == '/')
        return argv0;
    std::string cwd(4096, '\0');
    if (!::getcwd(&cwd[0], cwd.size()))
        return argv0;
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + "/" + argv0;
#endif
}

std::string script_path(std::string program)
{
    const std::string exe = ".exe";
    if (program.size() >= exe.size()) {
        std::string tail = program.substr(program.size() - exe.size());
        for (char& c : tail)
            c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail == exe)
            program.resize(program.size() - exe.size());
    }
    return program + ".script";
}

bool read_file(const std::string& path, std::string* out)
{
    std::FILE* f = open_file(path, "rb");
    if (!f)
        return false;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out->append(buffer, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_file(const std::string& path, const std::string& bytes)
{
    std::FILE* f = open_file(path, "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

bool copy_file(const std::string& from, const std::string& to)
{
    std::string bytes;
    return read_file(from, &bytes) && write_file(to, bytes);
}

bool parse_integer(const std::string& text, long long* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool parse_seconds(const std::string& text, double* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end); // the "C" locale: a point before the fraction
    return *end == '\0' && *value >= 0.0 && *value < 1e6;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Fills in the command's values from its text; false with *error set when they make no sense.
bool parse_arguments(Command* c, std::string* error)
{
    const std::string& t = c->text;
    if (c->name == "exit") {
        if (!parse_integer(t, &c->count)) {
            *error = "exit needs a whole number";
            return false;
        }
    } else if (c->name == "sleep") {
        if (!parse_seconds(t, &c->seconds)) {
            *error = "sleep needs a number of seconds";
            return false;
        }
    } else if (c->name == "progress") {
        const std::vector<std::string> w = words(t);
        if (w.size() != 3 || !parse_integer(w[0], &c->count) || c->count < -1
            || !parse_seconds(w[1], &c->seconds) || !parse_integer(w[2], &c->total_us)
            || c->total_us < 0) {
            *error = "progress needs COUNT INTERVAL_S TOTAL_US";
            return false;
        }
        if (c->count < 0 && c->total_us != 0) {
            *error = "progress without an end has no last report to reach TOTAL_US";
            return false;
        }
    } else if (c->name == "repeat") {
        // The text is the rest after the two numbers, spaces and all.
        const std::size_t first = t.find(' ');
        const std::size_t second = first == std::string::npos ? first : t.find(' ', first + 1);
        if (second == std::string::npos || !parse_integer(t.substr(0, first), &c->count)
            || c->count < -1 || !parse_seconds(t.substr(first + 1, second - first - 1), &c->seconds)
            || second + 1 == t.size()) {
            *error = "repeat needs COUNT INTERVAL_S TEXT";
            return false;
        }
        c->extra = t.substr(second + 1);
    } else if (c->name == "flood") {
        const std::vector<std::string> w = words(t);
        if (w.size() != 2 || (w[0] != "stdout" && w[0] != "stderr")
            || !parse_integer(w[1], &c->count) || c->count < 0) {
            *error = "flood needs stdout or stderr, and a number of bytes";
            return false;
        }
        c->extra = w[0];
    } else if (c->name == "log-args" || c->name == "copy-input" || c->name == "write-pid"
        || c->name == "input-mode" || c->name == "input-folder-mode" || c->name == "copy-stdin"
        || c->name == "output-folder-mode" || c->name == "console") {
        if (t.empty()) {
            *error = c->name + " needs a path";
            return false;
        }
    } else if (c->name == "symlink") {
        const std::string arrow = " -> ";
        const std::size_t at = t.find(arrow);
        if (at == std::string::npos || at == 0 || at + arrow.size() == t.size()) {
            *error = "symlink needs PATH -> TARGET";
            return false;
        }
        c->link_path = t.substr(0, at);
        c->link_target = t.substr(at + arrow.size());
    } else if (c->name == "copy-input-to-output" || c->name == "crash" || c->name == "read-stdin"
        || c->name == "copy-stdin-to-output") {
        if (!t.empty()) {
            *error = c->name + " takes nothing after it";
            return false;
        }
    } else if (c->name == "fail-if-output-has") {
        if (t.empty()) {
            *error = "fail-if-output-has needs a text";
            return false;
        }
    } else if (c->name != "write-output" && c->name != "print") {
        *error = "no such command: " + c->name;
        return false;
    }
    return true;
}

// Every line is checked before any runs, so that a mistake in a test's script shows as one exit
// code instead of half a run.
bool parse_script(const std::string& text, std::vector<Command>* out, std::string* error)
{
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;

        Command c;
        const std::size_t first = line.find(' ');
        c.section = line.substr(0, first);
        if (c.section != "probe" && c.section != "run") {
            *error = "line " + std::to_string(number) + ": no such section: " + c.section;
            return false;
        }
        const std::string rest
            = first == std::string::npos ? std::string() : line.substr(first + 1);
        const std::size_t second = rest.find(' ');
        c.name = rest.substr(0, second);
        c.text = second == std::string::npos ? std::string() : rest.substr(second + 1);
        std::string why;
        if (!parse_arguments(&c, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        out->push_back(c);
    }
    return true;
}

void pause_for(double seconds)
{
#ifdef _WIN32
    // Sleep may wake up to a clock tick early; tests count on a pause being at least as long as
    // its script says.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() < 0)
            break;
        Sleep(DWORD(left.count()) + 1);
    }
#else
    timespec left {};
    left.tv_sec = time_t(seconds);
    left.tv_nsec = long((seconds - double(left.tv_sec)) * 1e9);
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) { }
#endif
}

// Errors are ignored: an encoder whose reader has gone keeps encoding.
void write_stdout(const std::string& bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// Unlike a progress report, a flood that cannot be written ends the program with 1: the test
// that floods asks whether the runner's output streams take everything a chatty encoder writes,
// and a closed stream does not.
bool flood(std::FILE* stream, long long bytes)
{
    const std::string block(64 * 1024, '\0');
    while (bytes > 0) {
        const std::size_t n = bytes < (long long)block.size() ? std::size_t(bytes) : block.size();
        if (std::fwrite(block.data(), 1, n, stream) != n)
            return false;
        bytes -= (long long)n;
    }
    return std::fflush(stream) == 0;
}

// Reads standard input to its end, so it only ends when what it inherited (or was fed) ends.
bool read_stdin(std::string* bytes)
{
#ifdef _WIN32
    if (_fileno(stdin) < 0 || _setmode(_fileno(stdin), _O_BINARY) == -1)
        return false;
#endif
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        bytes->append(buffer, n);
    return !std::ferror(stdin);
}

bool copy_stdin(const std::string& to)
{
    std::string bytes;
    return read_stdin(&bytes) && write_file(to, bytes);
}

// A console program started without CREATE_NO_WINDOW gets a console with a window: its
// parent's, or a new one when the parent has none. With the flag it gets one without a window,
// and GetConsoleWindow() gives nothing.
bool write_console(const std::string& to)
{
#ifdef _WIN32
    const bool window = GetConsoleWindow() != nullptr;
#else
    const bool window = false;
#endif
    return write_file(to, window ? "window\n" : "none\n");
}

std::string unescape_newlines(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The permission bits of `path` in octal, as `stat -c %a` prints them; nothing where files
// have no such bits.
bool write_mode(const std::string& of, const std::string& to)
{
#ifdef _WIN32
    (void)of;
    (void)to;
    return true;
#else
    struct stat st { };
    std::string text;
    if (::stat(of.c_str(), &st) == 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%o\n", unsigned(st.st_mode & 07777));
        text = digits;
    }
    return write_file(to, text);
#endif
}

[[noreturn]] void crash()
{
#ifdef _WIN32
    // An access violation's code, which the process runner reports as a crash.
    TerminateProcess(GetCurrentProcess(), 0xC0000005u);
#else
    std::raise(SIGKILL);
#endif
    std::abort();
}

long long process_id()
{
#ifdef _WIN32
    return static_cast<long long>(GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

// Runs one command; true when the program ends with *code, false to go on.
bool run_command(const Command& c, const std::vector<std::string>& args, int* code)
{
    const std::string input = args.size() > 3 ? args[3] : std::string();
    const std::string output = args.size() > 1 ? args.back() : std::string();
    // The file the output names: a descriptor the program handed down names its file by the
    // link the system keeps for it.
    std::string output_file = output;
#ifndef _WIN32
    if (output.rfind("/proc/self/fd/", 0) == 0) {
        char target[4096];
        const ssize_t n = ::readlink(output.c_str(), target, sizeof target - 1);
        if (n > 0)
            output_file.assign(target, std::size_t(n));
    }
#endif
    *code = COMMAND_FAILED; // what every `return true` below ends with, but exit's
    if (c.name == "exit") {
        *code = int(c.count);
        return true;
    }
    if (c.name == "fail-if-output-has") {
        if (output_file.find(c.text) != std::string::npos) {
            *code = 1;
            return true;
        }
    } else if (c.name == "sleep") {
        pause_for(c.seconds);
    } else if (c.name == "log-args") {
        std::string lines;
        for (std::size_t i = 1; i < args.size(); ++i)
            lines += args[i] + "\n";
        if (!write_file(c.text, lines) || !write_file(c.text + ".output", output_file + "\n"))
            return true;
    } else if (c.name == "copy-input") {
        if (!input.empty())
            copy_file(input, c.text); // as `cp "$3" PATH 2>/dev/null`: a failure is no matter
    } else if (c.name == "copy-input-to-output") {
        if (input.empty() || output.empty() || !copy_file(input, output))
            return true;
    } else if (c.name == "write-output") {
        if (output.empty() || !write_file(output, c.text))
            return true;
    } else if (c.name == "print") {
        write_stdout(unescape_newlines(c.text));
    } else if (c.name == "progress") {
        for (long long i = 1; c.count < 0 || i <= c.count; ++i) {
            std::string report;
            if (c.total_us != 0)
                report += "out_time_us=" + std::to_string(i * c.total_us / c.count) + "\n";
            report += "progress=continue\n";
            write_stdout(report);
            pause_for(c.seconds);
        }
    } else if (c.name == "repeat") {
        const std::string text = unescape_newlines(c.extra);
        for (long long i = 0; c.count < 0 || i < c.count; ++i) {
            write_stdout(text);
            pause_for(c.seconds);
        }
    } else if (c.name == "flood") {
        if (!flood(c.extra == "stdout" ? stdout : stderr, c.count))
            return true;
    } else if (c.name == "copy-stdin") {
        if (!copy_stdin(c.text))
            return true;
    } else if (c.name == "read-stdin") {
        std::string ignored;
        if (!read_stdin(&ignored))
            return true;
    } else if (c.name == "copy-stdin-to-output") {
        if (!copy_stdin(output))
            return true;
    } else if (c.name == "console") {
        if (!write_console(c.text))
            return true;
    } else if (c.name == "write-pid") {
        if (!write_file(c.text, std::to_string(process_id()) + "\n"))
            return true;
    } else if (c.name == "input-mode") {
        if (!write_mode(input, c.text))
            return true;
    } else if (c.name == "input-folder-mode") {
        if (!write_mode(folder_of(input), c.text))
            return true;
    } else if (c.name == "output-folder-mode") {
        if (!write_mode(folder_of(output_file), c.text))
            return true;
    } else if (c.name == "symlink") {
#ifdef _WIN32
        return true; // links need privileges there
#else
        if (::symlink(c.link_target.c_str(), c.link_path.c_str()) != 0)
            return true;
#endif
    } else if (c.name == "crash") {
        crash();
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    // Reports end in "\n" alone, as FFmpeg's do.
    _setmode(_fileno(stdout), _O_BINARY);
#else
    // A reader that has gone ends no encoder: writes fail and it goes on.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const std::vector<std::string> args = arguments(argc, argv);
    const std::string script = script_path(own_path(args));
    std::string text;
    if (!read_file(script, &text)) {
        std::fprintf(stderr, "fake ffmpeg: cannot read %s\n", script.c_str());
        return SCRIPT_ERROR;
    }
    std::vector<Command> commands;
    std::string error;
    if (!parse_script(text, &commands, &error)) {
        std::fprintf(stderr, "fake ffmpeg: %s: %s\n", script.c_str(), error.c_str());
        return SCRIPT_ERROR;
    }

    const std::string section = args.size() > 1 && args[1] == "-version" ? "probe" : "run";
    for (const Command& c : commands) {
        if (c.section != section)
            continue;
        int code = 0;
        if (run_command(c, args, &code))
            return code;
    }
    return 0;
}
