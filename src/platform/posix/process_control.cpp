#include "platform/process_control.h"

#include "platform/files.h"
#include "platform/posix/proc_entries.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kivo::platform {

namespace {

std::string proc_entry(ProcessId pid, const char* name)
{
    return "/proc/" + pid.text() + "/" + name;
}

int pidfd_send_signal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The state letter of a /proc stat entry, which follows the last ')' (the name may hold
// parentheses); 0 when the entry cannot be parsed, with `error` set when it cannot be read.
char stat_state(const std::string& path, int& error)
{
    error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return 0;
    }
    char buffer[1024];
    const auto length = ::read(fd, buffer, sizeof buffer);
    const int read_error = errno;
    ::close(fd);
    if (length < 0) {
        error = read_error;
        return 0;
    }
    const std::string_view line(buffer, static_cast<std::size_t>(length));
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size())
        return 0;
    return line[close + 2];
}

bool is_exited_state(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

// A leader whose own thread has exited shows as a zombie while the other threads run on; the
// pidfd turns readable only once the whole thread group has ended.
ProcessPresence thread_group_presence(ProcessId pid)
{
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid.value()), 0);
    if (fd < 0)
        return errno == ESRCH || errno == EINVAL || errno == ENOENT ? ProcessPresence::Ended : ProcessPresence::Unknown;
    pollfd entry { .fd = static_cast<int>(fd), .events = POLLIN, .revents = 0 };
    const int ready = ::poll(&entry, 1, 0);
    ::close(static_cast<int>(fd));
    if (ready < 0)
        return ProcessPresence::Unknown;
    return ready > 0 ? ProcessPresence::Ended : ProcessPresence::Running;
}

// The folder whose exe and cmdline tell about the process: the leader's own, or once the
// leader's thread has exited (its entries then read empty), that of a thread still running.
std::string live_entry_folder(ProcessId pid)
{
    const std::string leader = "/proc/" + pid.text();
    int error = 0;
    if (!is_exited_state(stat_state(leader + "/stat", error)))
        return leader;
    DIR* tasks = ::opendir((leader + "/task").c_str());
    if (!tasks)
        return leader;
    std::string folder = leader;
    while (const dirent* task = ::readdir(tasks)) {
        const std::string_view name = task->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const std::string candidate = leader + "/task/" + std::string(name);
        const char state = stat_state(candidate + "/stat", error);
        if (state != 0 && !is_exited_state(state)) {
            folder = candidate;
            break;
        }
    }
    ::closedir(tasks);
    return folder;
}

} // namespace

ProcessPresence probe_process(ProcessId pid)
{
    return probe_process_below(pid, process_id_limit());
}

ProcessPresence probe_process_below(ProcessId pid, std::uint64_t limit)
{
    // Outside the pid range no process can exist, and a negative pid_t must never reach kill().
    if (!checked_pid(pid.value(), limit))
        return ProcessPresence::Ended;
    // No process, no thread and no zombie has the id.
    if (::kill(static_cast<pid_t>(pid.value()), 0) != 0 && errno == ESRCH)
        return ProcessPresence::Ended;
    int error = 0;
    const char state = stat_state(proc_entry(pid, "stat"), error);
    if (error != 0)
        return error == ENOENT || error == ESRCH ? ProcessPresence::Ended : ProcessPresence::Unknown;
    if (state == 0)
        return ProcessPresence::Unknown;
    if (is_exited_state(state))
        return thread_group_presence(pid);
    if (::kill(static_cast<pid_t>(pid.value()), 0) == 0)
        return ProcessPresence::Running;
    return errno == ESRCH ? ProcessPresence::Ended : ProcessPresence::Unknown;
}

namespace {

// Whether the procfs mounted at /proc hides other users' processes (hidepid other than 0 / off).
// A /proc that mountinfo does not show, or a mountinfo that cannot be read, may hide anything.
bool proc_mount_hides_ids()
{
    std::ifstream mounts("/proc/self/mountinfo");
    if (!mounts)
        return true;
    // Of several mounts at /proc the last one listed is the one in sight.
    bool hides = true;
    std::string line;
    while (std::getline(mounts, line)) {
        // "<id> <parent> <dev> <root> <mount point> <options> [tags] - <type> <source> <super options>"
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point) || point != "/proc")
            continue;
        const auto separator = line.find(" - ");
        std::string type, source, options;
        if (separator != std::string::npos)
            std::istringstream(line.substr(separator + 3)) >> type >> source >> options;
        const auto hidepid = ("," + options + ",").find(",hidepid=");
        const auto value_end = options.find(',', hidepid + 8);
        const std::string value
            = hidepid == std::string::npos ? "0" : options.substr(hidepid + 8, value_end - (hidepid + 8));
        hides = type != "proc" || (value != "0" && value != "off");
    }
    return hides;
}

// Whether this process sits in a pid namespace below another: the processes of the outer ones
// have no entry here. The initial namespace has a fixed inode number, PROC_PID_INIT_INO; a /proc
// of an outer namespace also shows more than one id in NSpid. What cannot be read cannot tell.
bool inside_nested_pid_namespace()
{
    const auto own = posix::read_link_text("/proc/self/ns/pid");
    if (!own || *own != "pid:[4026531836]")
        return true;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("NSpid:"))
            continue;
        std::istringstream ids(line.substr(6));
        std::string first, second;
        ids >> first >> second;
        return first.empty() || !second.empty();
    }
    return true;
}

} // namespace

bool process_ids_may_be_hidden()
{
    // A /proc of another pid namespace names this very process otherwise.
    const auto self = posix::read_link_text("/proc/self");
    if (!self || *self != std::to_string(::getpid()))
        return true;
    return proc_mount_hides_ids() || inside_nested_pid_namespace();
}

OsResult<ProcessHandle> ProcessHandle::open(ProcessId pid)
{
    const auto checked = checked_pid(pid.value());
    if (!checked)
        return os_fail(ESRCH);
    // pidfd_open refuses a thread id (EINVAL) where kill(tid) would end the whole process.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(checked->value()), 0);
    if (fd < 0)
        return os_fail_last();
    auto handle = OwnedHandle::adopt(static_cast<int>(fd));
    if (!handle)
        return std::unexpected(handle.error());
    return ProcessHandle(*checked, std::move(*handle));
}

OsResult<void> ProcessHandle::confirm_same_process() const
{
    if (pidfd_send_signal(m_handle.native(), 0) != 0)
        return os_fail_last();
    return {};
}

OsResult<std::filesystem::path> ProcessHandle::image_path() const
{
    auto target = posix::read_link_text(live_entry_folder(m_id) + "/exe");
    if (!target)
        return std::unexpected(target.error());
    if (auto same = confirm_same_process(); !same)
        return std::unexpected(same.error());
    if (target->empty())
        return os_fail(ENOENT);
    return std::filesystem::path(std::move(*target));
}

OsResult<std::vector<std::string>> ProcessHandle::command_line(std::size_t limit) const
{
    auto file = open_for_reading(live_entry_folder(m_id) + "/cmdline");
    if (!file)
        return std::unexpected(file.error());
    auto read = file->read_up_to(limit);
    if (!read)
        return std::unexpected(read.error());
    const std::string bytes = std::move(*read);
    if (auto same = confirm_same_process(); !same)
        return std::unexpected(same.error());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto end = bytes.find('\0', start);
        if (end == std::string::npos) {
            arguments.push_back(bytes.substr(start));
            break;
        }
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

OsResult<bool> ProcessHandle::has_ended() const
{
    return wait_for_exit(std::chrono::milliseconds(0));
}

OsResult<bool> ProcessHandle::wait_for_exit(std::chrono::milliseconds timeout) const
{
    // A pidfd turns readable when its process ends.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry { .fd = m_handle.native(), .events = POLLIN, .revents = 0 };
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        return ready > 0;
    }
}

OsResult<void> ProcessHandle::kill() const
{
    if (pidfd_send_signal(m_handle.native(), SIGKILL) != 0)
        return os_fail_last();
    return {};
}

} // namespace kivo::platform
